// The install driver: one complete installation into State().installFolder.
#pragma once

#include <string>

namespace zir {

// Runs on the worker thread started by the page bridge. True after a complete
// run that reached the end of the closing countdown; false otherwise.
bool RunInstall();

// Page reports, callable from any thread (both skip once closing is set).
void SetProgress(float fraction);
void ShowMessage(const std::string& script);

}  // namespace zir
