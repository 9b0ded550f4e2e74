// Registration: the uninstall entry, shortcuts and shell launches.
#pragma once

namespace zir {

// The shortcut set made on the UI thread when a worker sends message 9998.
void CreateInstallShortcuts();

}  // namespace zir
