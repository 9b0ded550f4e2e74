// The install driver: one complete installation into settings.installFolder.
#pragma once

#include "engine/install/install_context.h"
#include "result.h"

namespace zir {

// Runs on the worker thread started by the page bridge; every phase and
// failure goes to the settings' reporter. Ok after a complete run that reached
// the end of the closing countdown; otherwise the reason of the step that
// ended it.
Result RunInstall(const InstallSettings& settings);

}  // namespace zir
