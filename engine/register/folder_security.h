// The installation folder's permissions. "<drive>:\tavrin\" sits at a
// volume's root, whose permissions on a data volume often let every user
// write; the platform's programs (and the installer copy that uninstalls it)
// run from there with an administrator's rights, so nobody else may change
// what lies in it. (The installer's own working folders beside it are
// base/private_folder.h's.)
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "handles.h"
#include "result.h"

namespace zir {

// Makes `folder` (its parent must exist) the installation folder, with a
// protected DACL inherited by everything below it: SYSTEM, Administrators
// and the installing user full control, Users read and execute, nothing from
// the volume root.
//  - missing: created with that DACL in its SECURITY_ATTRIBUTES, so it never
//    exists with the inherited one;
//  - present: refused when it, or anything below it, is a reparse point (a
//    junction would redirect every write and delete, and the DACL's
//    inheritance, below it); an owner that is neither the installing user,
//    Administrators nor SYSTEM (an owner may always rewrite the DACL) is
//    replaced by the installing user, the folder gets the DACL (unless it
//    holds exactly that already), and the tree below follows it: a foreign
//    owner is replaced, and an entry protected from inheritance, denying
//    access, or letting an account other than those three do more than read
//    and run it is reset to what it inherits. A tree that is already so is
//    only read. Parents are closed before their children are read, so
//    nothing can be slipped in behind the walk.
// The reason names the folder or entry and the call that failed.
Result SecureInstallFolder(const std::string& folder);

// True when the file or folder at `path` is a reparse point (junction,
// symbolic link, mount point); false when it is not or does not exist.
bool IsReparsePoint(const std::string& path);

// Ok when no component of `path`, from the first folder below its drive's
// root down to `path` itself, is a reparse point. A missing component ends
// the look: nothing below it exists to lead anywhere.
Result CheckNoReparsePointOnPath(const std::string& path);

// Ok when the file or folder open as `handle` (opened as itself, with
// FILE_FLAG_OPEN_REPARSE_POINT) is no reparse point and is owned by the
// installing user, Administrators or SYSTEM: what another account made is
// never the installation's own. `path` names it in the reason.
Result CheckTrustedEntry(HANDLE handle, const std::string& path);

// Holds every folder from `root` down to the one holding `path`, each opened
// as itself and without delete sharing, so none can be renamed away and
// replaced by a link while the caller acts on `path` by name; a reparse
// point among them, or at `path` itself, is refused (the reason names it).
// A missing component ends the walk. `path` must lie below `root`.
class HeldPath {
 public:
  Result Hold(const std::string& root, const std::string& path);

 private:
  std::vector<UniqueHandle> held_;
};

}  // namespace zir
