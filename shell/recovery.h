// Start-up's first work on the installations, in every mode (page, /S,
// -un, -un /S), once the instance lock is held: an install that was cut
// short (the installer killed, the power gone) left a journal, and that run
// is finished one way or the other before anything else looks at the
// installation.
#pragma once

namespace zir {

class InstallerState;

// Looks for a journal in "<drive>:\tavrin\" of every drive the installer
// offers and in the folder the uninstall entry names (when the uninstaller
// would accept it), and recovers each installation that has one. Every
// outcome goes to the log.
void RecoverInterruptedInstalls(InstallerState& state);

}  // namespace zir
