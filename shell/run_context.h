// The engine's context for the shell's runs: filled from InstallerState
// when the page starts a run (or start-up checks for an update), with the
// page as its reporter, the shutdown's closing signal and the carried
// archiver and icon.
#pragma once

#include "install_context.h"
#include "install_log.h"

namespace zir {

// The log of this process (ZIRadazev.log in the temporary folder), opened by
// start-up once the instance lock is held.
InstallLog& RunLog();

// A context of the running installer as InstallerState describes it now.
// Its reporter is the log in front of the page of the main window.
InstallContext ContextFromState();
// The same for a run without a window: the log in front of `watcher`, no
// owner window, shortcuts made on the calling thread, the installation
// folder left closed at the end.
InstallContext HeadlessContextFromState(Reporter& watcher);

// The end of a run in the log: its summary line, and a copy of the log in
// `installFolder` when that is given and exists.
void EndRunLog(const char* run, const Result& outcome, const std::string& installFolder);

// Fills the context of the next run from InstallerState. Called on the UI
// thread while no worker runs.
void PrepareRun();
// The context of the run in progress (or the last one); read by the worker
// and by the UI thread's shortcut step.
const InstallContext& CurrentRun();

}  // namespace zir
