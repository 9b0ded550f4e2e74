// The installation folder's DACL over the Win32 security calls.
#include "folder_security.h"

#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "handles.h"
#include "private_folder.h"
#include "text.h"

namespace zir {

// Everything below the folder takes the same entries.
constexpr DWORD kInherit = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
constexpr DWORD kReadAndExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

static EXPLICIT_ACCESSW Grant(std::vector<BYTE>& sid, DWORD rights);

static EXPLICIT_ACCESSW Grant(std::vector<BYTE>& sid, DWORD rights) {
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = rights;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = kInherit;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
  return access;
}

Result SecureInstallFolder(const std::string& folder) {
  const std::u16string wide = LocalToWide(StripTrailingBackslash(folder), kPathCodePage);
  if (wide.empty()) return Result::Fail("secure install folder: no folder", folder);
  if (!CreateDirectoryW(AsWide(wide), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return Result::FailWithLastError("create install folder", folder);

  std::vector<BYTE> system, administrators, user, users;
  if (!WellKnownSid(WinLocalSystemSid, system) || !WellKnownSid(WinBuiltinAdministratorsSid, administrators) ||
      !WellKnownSid(WinBuiltinUsersSid, users) || !CurrentUserSid(user))
    return Result::FailWithLastError("secure install folder: account SIDs", folder);
  EXPLICIT_ACCESSW entries[] = {Grant(system, FILE_ALL_ACCESS), Grant(administrators, FILE_ALL_ACCESS),
                                Grant(user, FILE_ALL_ACCESS), Grant(users, kReadAndExecute)};
  PACL acl = nullptr;
  DWORD error = SetEntriesInAclW(static_cast<ULONG>(std::size(entries)), entries, nullptr, &acl);
  if (error != ERROR_SUCCESS) return Result::Fail("secure install folder: build DACL", folder).Win32(error);
  // PROTECTED: nothing is inherited from the volume root any more.
  error = SetNamedSecurityInfoW(const_cast<LPWSTR>(AsWide(wide)), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                acl, nullptr);
  LocalFree(acl);
  if (error != ERROR_SUCCESS) return Result::Fail("secure install folder: set DACL", folder).Win32(error);
  return Result::Ok();
}

}  // namespace zir
