// A folder that only the installing user, SYSTEM and Administrators can
// change: where the installer keeps files it has checked and uses later by
// path (the new installer of a self-update, downloaded volumes). The folder
// beside the installer is often one every local user can write (a drive's
// root, a shared download folder); a file checked there at one moment could
// be another at the next, and a junction made there beforehand would send
// the writes and the deletes elsewhere.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <string>
#include <vector>

#include "handles.h"
#include "result.h"

namespace zir {

// Makes `folder` (its parent must exist) such a folder:
//  - missing: created with the protected DACL in its SECURITY_ATTRIBUTES, so
//    it never has the parent's inherited entries, not even for a moment;
//  - present: refused when it is a reparse point (a junction or a link) or
//    not a folder, and when its owner is neither the installing user, nor
//    Administrators, nor SYSTEM (the owner could change the DACL back at any
//    time); otherwise its DACL is reset to the protected one.
// The DACL: the installing user, SYSTEM and Administrators full control,
// inherited by everything made below it, nothing from the parent.
//
// `held` (optional) receives a handle of the folder opened without delete
// sharing: while it is held, the folder cannot be renamed, removed or
// replaced by a junction. The reason of a refusal names the folder.
Result PreparePrivateFolder(const std::string& folder, UniqueHandle* held = nullptr);

// The SIDs such DACLs name: a well-known account's, and the installing
// user's (from the process token). False when the system gives none.
bool WellKnownSid(WELL_KNOWN_SID_TYPE type, std::vector<BYTE>& sid);
bool CurrentUserSid(std::vector<BYTE>& sid);

}  // namespace zir

#endif  // _WIN32
