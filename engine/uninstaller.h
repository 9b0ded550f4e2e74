// The uninstaller and the deferred removal of the install folder.
#pragma once

namespace zir {

// Runs on the worker thread started by the page bridge in uninstall mode.
bool RunUninstall();

// Called once by the shutdown, in uninstall mode, after everything else was
// released: starts the hidden command that removes State().removeFolder once
// the program has ended — only when the uninstaller accepted that folder.
void StartDeferredRemoval();

}  // namespace zir
