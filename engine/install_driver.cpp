// Placeholder until the install engine lands.
#include "install_driver.h"

#include <cstdio>

#include "installer_state.h"

namespace zir {

bool RunInstall() { return false; }

void SetProgress(float fraction) {
  char buf[64];
  snprintf(buf, sizeof buf, "getNewPro(%g);", static_cast<double>(fraction));
  RunScriptFromAnyThread(buf);
}

void ShowMessage(const std::string& script) { RunScriptFromAnyThread(script); }

}  // namespace zir
