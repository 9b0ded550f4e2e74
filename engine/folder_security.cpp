// The installation folder's DACL over the Win32 security calls.
#include "folder_security.h"

#include <windows.h>
#include <aclapi.h>

#include <functional>
#include <vector>

#include "files.h"
#include "handles.h"
#include "private_folder.h"
#include "text.h"

namespace zir {

// Everything below the folder takes the same entries.
constexpr DWORD kInherit = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
constexpr DWORD kReadAndExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
// An existing folder is opened as itself (not where a reparse point leads)
// to be checked, and held without FILE_SHARE_DELETE while its DACL is set,
// so it cannot be renamed away and replaced in between.
constexpr DWORD kHoldAccess = READ_CONTROL | FILE_READ_ATTRIBUTES;
constexpr DWORD kHoldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kHoldFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

namespace {
// The accounts of a protected folder and the DACL made of them.
class ProtectedAccounts {
 public:
  Result Build(const std::string& folder);
  PACL Acl() const { return static_cast<PACL>(acl_.get()); }
  PSID User() const { return Sid(user_); }
  // The installing user, Administrators or SYSTEM: owners that may keep
  // their implicit right to rewrite the DACL.
  bool IsTrustedOwner(PSID owner) const {
    return owner && (EqualSid(owner, User()) || EqualSid(owner, Sid(administrators_)) || EqualSid(owner, Sid(system_)));
  }

 private:
  static PSID Sid(const std::vector<BYTE>& sid) { return const_cast<BYTE*>(sid.data()); }
  std::vector<BYTE> system_, administrators_, users_, user_;
  UniqueLocalMem acl_;
};
}  // namespace

static EXPLICIT_ACCESSW Grant(std::vector<BYTE>& sid, DWORD rights);
static void EnableOwnershipPrivileges();
static Result MakeProtected(const std::string& folder, bool* existed);
using EntryVisit = std::function<Result(const std::u16string& path)>;
static Result WalkBelow(const std::u16string& folder, const EntryVisit& visit);
static Result FollowParent(const std::u16string& path, const std::string& name, const ProtectedAccounts& accounts);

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

Result ProtectedAccounts::Build(const std::string& folder) {
  if (!WellKnownSid(WinLocalSystemSid, system_) || !WellKnownSid(WinBuiltinAdministratorsSid, administrators_) ||
      !WellKnownSid(WinBuiltinUsersSid, users_) || !CurrentUserSid(user_))
    return Result::FailWithLastError("protected folder: account SIDs", folder);
  EXPLICIT_ACCESSW entries[] = {Grant(system_, FILE_ALL_ACCESS), Grant(administrators_, FILE_ALL_ACCESS),
                                Grant(user_, FILE_ALL_ACCESS), Grant(users_, kReadAndExecute)};
  PACL acl = nullptr;
  const DWORD error = SetEntriesInAclW(static_cast<ULONG>(std::size(entries)), entries, nullptr, &acl);
  if (error != ERROR_SUCCESS) return Result::Fail("protected folder: build DACL", folder).Win32(error);
  acl_.reset(acl);
  return Result::Ok();
}

// An administrator may take over what another account owns; the privilege
// is held but off by default. Without it a foreign owner stays, and setting
// it fails with its own reason.
static void EnableOwnershipPrivileges() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
  UniqueHandle token(raw);
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, L"SeTakeOwnershipPrivilege", &privileges.Privileges[0].Luid))
    AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr);
}

// Creates the folder with the protected DACL, or secures the one that is
// there; `existed` tells which.
static Result MakeProtected(const std::string& folder, bool* existed) {
  *existed = false;
  const std::u16string wide = LocalToWide(StripTrailingBackslash(folder), kPathCodePage);
  if (wide.empty()) return Result::Fail("protected folder: no folder", folder);
  ProtectedAccounts accounts;
  if (Result built = accounts.Build(folder); !built) return built;

  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, accounts.Acl(), FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return Result::FailWithLastError("protected folder: security descriptor", folder);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  if (CreateDirectoryW(AsWide(wide), &attributes)) return Result::Ok();
  if (GetLastError() != ERROR_ALREADY_EXISTS) return Result::FailWithLastError("create protected folder", folder);

  *existed = true;
  // Seen by name first: Wine opens the target of a link even when asked
  // for the link itself, but shows the link's own attributes by name.
  if (IsReparsePoint(folder)) return Result::Fail("folder is a reparse point", folder);
  UniqueHandle held(CreateFileW(AsWide(wide), kHoldAccess, kHoldShare, nullptr, OPEN_EXISTING, kHoldFlags, nullptr));
  if (!held) return Result::FailWithLastError("open existing folder", folder);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(held.get(), &info)) return Result::FailWithLastError("read folder attributes", folder);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Result::Fail("folder is a reparse point", folder);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Result::Fail("not a folder", folder);

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  DWORD error = GetSecurityInfo(held.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &current);
  UniqueLocalMem currentOwner(current);
  if (error != ERROR_SUCCESS) return Result::Fail("read folder owner", folder).Win32(error);
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  PSID newOwner = nullptr;
  if (!accounts.IsTrustedOwner(owner)) {
    EnableOwnershipPrivileges();
    what |= OWNER_SECURITY_INFORMATION;
    newOwner = accounts.User();
  }
  // By name: the call also hands the new inheritable entries down to what
  // already lies below (SetSecurityInfo on the handle would not).
  error = SetNamedSecurityInfoW(const_cast<LPWSTR>(AsWide(wide)), SE_FILE_OBJECT, what, newOwner, nullptr,
                                accounts.Acl(), nullptr);
  if (error != ERROR_SUCCESS) return Result::Fail("set folder DACL", folder).Win32(error);
  return Result::Ok();
}

// Every file and folder below `folder`, top down, found without following
// anything: `visit` sees an entry before anything below it is read, and a
// reparse point anywhere ends the walk refused (a DACL handed down through
// it would reach wherever it leads).
static Result WalkBelow(const std::u16string& folder, const EntryVisit& visit) {
  WIN32_FIND_DATAW fd{};
  UniqueFind find(FindFirstFileW(AsWide(folder + u"\\*"), &fd));
  if (!find.valid()) return Result::Ok();
  Result walked;
  do {
    const std::u16string entry(reinterpret_cast<const char16_t*>(fd.cFileName));
    if (entry == u"." || entry == u"..") continue;
    const std::u16string path = folder + u"\\" + entry;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      walked = Result::Fail("reparse point in the folder", WideToLocal(path, kPathCodePage));
    } else {
      walked = visit(path);
      if (walked && (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) walked = WalkBelow(path, visit);
    }
  } while (walked && FindNextFileW(find.get(), &fd));
  return walked;
}

// One entry below a secured folder: a foreign owner is replaced, and
// entries of its own (or a protection from inheritance) are dropped, so it
// has exactly what its folder hands down.
static Result FollowParent(const std::u16string& path, const std::string& name, const ProtectedAccounts& accounts) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR current = nullptr;
  DWORD error = GetNamedSecurityInfoW(AsWide(path), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &current);
  UniqueLocalMem held(current);
  if (error != ERROR_SUCCESS) return Result::Fail("read security", WideToLocal(path, kPathCodePage)).Win32(error);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(current, &control, &revision);
  bool ownEntries = (control & SE_DACL_PROTECTED) != 0 || dacl == nullptr;
  for (DWORD i = 0; !ownEntries && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ownEntries = !GetAce(dacl, i, reinterpret_cast<void**>(&header)) || !(header->AceFlags & INHERITED_ACE);
  }
  const bool foreignOwner = !accounts.IsTrustedOwner(owner);
  if (!ownEntries && !foreignOwner) return Result::Ok();

  ACL empty;
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return Result::FailWithLastError("reset security", name);
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
  if (foreignOwner) what |= OWNER_SECURITY_INFORMATION;
  error = SetNamedSecurityInfoW(const_cast<LPWSTR>(AsWide(path)), SE_FILE_OBJECT, what,
                                foreignOwner ? accounts.User() : nullptr, nullptr, &empty, nullptr);
  if (error != ERROR_SUCCESS) return Result::Fail("reset security", WideToLocal(path, kPathCodePage)).Win32(error);
  return Result::Ok();
}

Result SecureInstallFolder(const std::string& folder) {
  const std::u16string wide = LocalToWide(StripTrailingBackslash(folder), kPathCodePage);
  // A junction inside an existing folder is refused before the new DACL is
  // handed down through it.
  if (!wide.empty() && FolderExists(folder) && !IsReparsePoint(folder))
    if (Result clean = WalkBelow(wide, [](const std::u16string&) { return Result::Ok(); }); !clean) return clean;
  bool existed = false;
  if (Result made = MakeProtected(folder, &existed); !made || !existed) return made;
  ProtectedAccounts accounts;
  if (Result built = accounts.Build(folder); !built) return built;
  return WalkBelow(wide, [&](const std::u16string& path) { return FollowParent(path, folder, accounts); });
}

bool IsReparsePoint(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(AsWide(LocalToWide(StripTrailingBackslash(path), kPathCodePage)));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace zir
