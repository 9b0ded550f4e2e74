// The installation folder's permissions. "<drive>:\tavrin\" sits at a
// volume's root, whose permissions on a data volume often let every user
// write; the platform's programs (and the installer copy that uninstalls it)
// run from there with an administrator's rights, so nobody else may change
// what lies in it.
#pragma once

#include <string>

#include "result.h"

namespace zir {

// Creates `folder` (its parent must exist) or takes the existing one, and
// gives it a protected DACL, inherited by everything below it: SYSTEM,
// Administrators and the installing user full control, Users read and
// execute, nothing from the volume root. The reason names the folder and
// the call that failed with its error.
Result SecureInstallFolder(const std::string& folder);

}  // namespace zir
