// The engine's context for the shell's runs: filled from InstallerState
// when the page starts a run (or start-up checks for an update), with the
// page as its reporter, the shutdown's closing signal and the carried
// archiver and icon.
#pragma once

#include "install_context.h"

namespace zir {

// A context of the running installer as InstallerState describes it now.
// Its reporter is the page of the main window.
InstallContext ContextFromState();

// Fills the context of the next run from InstallerState. Called on the UI
// thread while no worker runs.
void PrepareRun();
// The context of the run in progress (or the last one); read by the worker
// and by the UI thread's shortcut step.
const InstallContext& CurrentRun();

}  // namespace zir
