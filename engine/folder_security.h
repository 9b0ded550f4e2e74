// Folders the installer keeps for itself. "<drive>:\tavrin\" sits at a
// volume's root, whose permissions on a data volume often let every user
// write; the platform's programs (and the installer copy that uninstalls it)
// run from there with an administrator's rights, so nobody else may change
// what lies in it. The volume cache beside the installer (a Downloads folder,
// a drive's root) holds files that are verified once and extracted later:
// nobody else may swap them in between.
#pragma once

#include <string>

#include "result.h"

namespace zir {

// Who a protected folder lets in besides SYSTEM, Administrators and the
// installing user (full control each). Nothing is inherited from above.
enum class FolderAudience {
  kPrivate,  // nobody else: the installer's own working files
  kReaders,  // Users may read and execute: the installation
};

// Creates `folder` (its parent must exist) with the protected DACL in its
// SECURITY_ATTRIBUTES, so it never exists with the inherited one. An existing
// folder is refused when it is a reparse point (a junction would redirect
// every write and delete below it); otherwise an owner that is neither the
// installing user, Administrators nor SYSTEM is replaced by the installing
// user (an owner may always rewrite the DACL), and the folder gets the
// protected DACL. The reason names the folder and the call that failed.
Result MakeProtectedFolder(const std::string& folder, FolderAudience audience);

// The installation folder: MakeProtectedFolder with kReaders, then, for a
// folder that existed, the tree below it is made to follow it: a reparse
// point anywhere refuses the folder, a foreign owner is replaced by the
// installing user, and an entry with entries of its own (or protected from
// inheritance) is reset to what it inherits. Parents are closed before their
// children are read, so nothing can be slipped in behind the walk.
Result SecureInstallFolder(const std::string& folder);

// True when the file or folder at `path` is a reparse point (junction,
// symbolic link, mount point); false when it is not or does not exist.
bool IsReparsePoint(const std::string& path);

}  // namespace zir
