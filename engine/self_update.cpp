// The self-update of the running installer: the core of self_update_check.cpp
// on the running program's settings, then the restart. Kept apart from the
// core because releasing the instance lock ties this unit to the shell.
#include "self_update.h"

#include "../shell/single_instance_lock.h"
#include "installer_state.h"
#include "process_utils.h"

namespace zir {

constexpr UINT kRestartExitCode = 0;

static void RestartInstaller(const std::string& programPath);

static void RestartInstaller(const std::string& programPath) {
  // The new instance takes the lock at once; this one must have let go.
  if (State().instanceLock) State().instanceLock->Release();
  Sleep(kRestartWaitMs);
  StartProcess(programPath, "\"" + programPath + "\"", SW_SHOWNORMAL);
  ExitProcess(kRestartExitCode);
}

void SelfUpdate() {
  SelfUpdateSettings settings = InstallerUpdateSettings();
  if (RestartFollows(UpdateInstallerFile(settings))) RestartInstaller(settings.programPath);
}

}  // namespace zir
