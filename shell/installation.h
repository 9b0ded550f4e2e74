// The one installation of the platform on this machine. It is the folder the
// uninstall entry names, when the uninstaller would accept it and a complete
// run recorded its release there (installed.release); without such an entry,
// the first offered drive whose <drive>:\tavrin\ holds an installed release.
// Every run updates that installation: a second one on another drive would
// leave the first without an entry and without updates.
#pragma once

#include <string>

namespace zir {

// The installation's folder (ends in a backslash); empty when there is none.
std::string FindInstallation();

}  // namespace zir
