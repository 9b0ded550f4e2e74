// The engine's two ways of reporting to the page (declared with the install
// driver, shared by the uninstaller and the progress callbacks). Kept apart
// from the driver so a unit that only reports links nothing else.
#include <cstdio>

#include "install_driver.h"
#include "installer_state.h"

namespace zir {

void SetProgress(float fraction) {
  char buf[64];
  // %g writes 0, 0.37 or 1: a number the page's script reads as it stands.
  std::snprintf(buf, sizeof buf, "getNewPro(%g);", static_cast<double>(fraction));
  RunScriptFromAnyThread(buf);
}

void ShowMessage(const std::string& script) { RunScriptFromAnyThread(script); }

}  // namespace zir
