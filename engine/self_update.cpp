// The self-update of the running installer: the core of self_update_check.cpp
// on the running program's settings, and the restart.
#include "self_update.h"

#include "process_utils.h"

namespace zir {

constexpr UINT kRestartExitCode = 0;

void RestartInstaller(const std::string& programPath) {
  Sleep(kRestartWaitMs);
  StartProcess(programPath, "\"" + programPath + "\"", SW_SHOWNORMAL);
  ExitProcess(kRestartExitCode);
}

SelfUpdateResult SelfUpdate(const InstallContext& context) {
  return UpdateInstallerFile(InstallerUpdateSettings(context));
}

}  // namespace zir
