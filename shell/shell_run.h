// One run of the engine as the shell starts it (the page's installation or
// uninstallation, an unattended run, the self-update check): its context,
// built from start-up's settings and services, and the log in front of
// whoever watches it.
#pragma once

#include <string>

#include "engine/install/install_context.h"
#include "engine/install/install_log.h"

namespace zir {

class InstallerState;

class ShellRun {
 public:
  // A run watched by `watcher` (may be null) behind the process's log.
  // `owner` owns the run's status windows and makes its shortcuts on its
  // own thread (the shortcuts' shell objects live there); null is a run
  // without a window: shortcuts made on the calling thread, the folder left
  // closed at the end.
  ShellRun(InstallerState& state, Reporter* watcher, HWND owner);
  ShellRun(const ShellRun&) = delete;
  ShellRun& operator=(const ShellRun&) = delete;

  InstallContext& context() { return context_; }
  const InstallContext& context() const { return context_; }

  // The end of the run in the log: its summary line (with the command line
  // and the installed release stamp before and after), and a copy of the
  // log in `installFolder` when that is given and exists.
  void End(const char* run, const Result& outcome, const std::string& installFolder);

 private:
  InstallLog& log_;
  LogReporter logger_;
  InstallContext context_;
  std::string installedBefore_;  // the installation's release stamp as the run began
};

}  // namespace zir
