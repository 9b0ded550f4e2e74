// The installation folder's DACL over the Win32 security calls.
#include "engine/register/folder_security.h"

#include <windows.h>
#include <aclapi.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/system/worker_pool.h"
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
// All that an account other than the installing user, Administrators or
// SYSTEM may be granted on an entry: reading and running it.
constexpr DWORD kOthersMayHave = kReadAndExecute | GENERIC_READ | GENERIC_EXECUTE;
// Entries read at once by the walk: each read is an open, a query and a
// close, most of it waiting (under Wine on the wineserver, on Windows on the
// file system), and a few overlap well; measured under Wine, four threads
// take a third of one's time.
constexpr int32_t kWalkThreads = 4;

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
struct WalkEntry;
static Result ListFolder(const std::u16string& folder, std::vector<WalkEntry>& into);
static Result WalkBelow(const std::u16string& folder, const EntryVisit& visit);
static Result FollowParent(const std::u16string& path, const std::string& name, const ProtectedAccounts& accounts);
static bool LetsOthersIn(SECURITY_DESCRIPTOR_CONTROL control, PACL dacl, const ProtectedAccounts& accounts);
static bool HoldsExactly(PACL have, PACL want);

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
  // A folder that already holds exactly the protected DACL is left as it
  // is: on Windows the call below hands the entries down again through
  // every entry of the tree, a rewrite of the whole installation on every run.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR currentDacl = nullptr;
  error = GetSecurityInfo(held.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                          &currentDacl);
  UniqueLocalMem heldDacl(currentDacl);
  if (error != ERROR_SUCCESS) return Result::Fail("read folder DACL", folder).Win32(error);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const bool isProtected = GetSecurityDescriptorControl(currentDacl, &control, &revision) &&
                           (control & SE_DACL_PROTECTED) != 0;
  if (accounts.IsTrustedOwner(owner) && isProtected && HoldsExactly(dacl, accounts.Acl())) return Result::Ok();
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

// One entry found by the walk.
struct WalkEntry {
  std::u16string path;
  bool folder = false;
};

// The entries of `folder` into `into`, without following anything: a
// reparse point ends the listing refused (a DACL handed down through it
// would reach wherever it leads). A folder that cannot be listed adds none.
static Result ListFolder(const std::u16string& folder, std::vector<WalkEntry>& into) {
  WIN32_FIND_DATAW fd{};
  UniqueFind find(FindFirstFileW(AsWide(folder + u"\\*"), &fd));
  if (!find.valid()) return Result::Ok();
  Result listed;
  do {
    const std::u16string entry(reinterpret_cast<const char16_t*>(fd.cFileName));
    if (entry == u"." || entry == u"..") continue;
    const std::u16string path = folder + u"\\" + entry;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      listed = Result::Fail("reparse point in the folder", WideToLocal(path, kPathCodePage));
    else
      into.push_back(WalkEntry{path, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (listed && FindNextFileW(find.get(), &fd));
  return listed;
}

// Every file and folder below `folder`, top down, one depth at a time with
// the entries of a depth spread over a few threads: `visit` sees an entry
// before anything below it is listed, and a reparse point anywhere ends the
// walk refused.
static Result WalkBelow(const std::u16string& folder, const EntryVisit& visit) {
  std::vector<WalkEntry> depth;
  Result walked = ListFolder(folder, depth);
  std::mutex failureMutex;
  while (walked && !depth.empty()) {
    std::vector<std::vector<WalkEntry>> below(depth.size());
    RunOnWorkers(depth.size(), kWalkThreads, [&](size_t i) {
      Result seen = visit(depth[i].path);
      if (seen && depth[i].folder) seen = ListFolder(depth[i].path, below[i]);
      if (seen) return true;
      std::lock_guard<std::mutex> lock(failureMutex);
      if (walked) walked = seen;
      return false;
    });
    std::vector<WalkEntry> next;
    for (std::vector<WalkEntry>& entries : below)
      for (WalkEntry& entry : entries) next.push_back(std::move(entry));
    depth.swap(next);
  }
  return walked;
}

// Whether the two DACLs hold the same entries (in any order).
static bool HoldsExactly(PACL have, PACL want) {
  if (!have || !want || have->AceCount != want->AceCount) return false;
  for (DWORD i = 0; i < want->AceCount; ++i) {
    ACE_HEADER* wanted = nullptr;
    if (!GetAce(want, i, reinterpret_cast<void**>(&wanted))) return false;
    bool found = false;
    for (DWORD j = 0; !found && j < have->AceCount; ++j) {
      ACE_HEADER* held = nullptr;
      found = GetAce(have, j, reinterpret_cast<void**>(&held)) && held->AceSize == wanted->AceSize &&
              std::memcmp(held, wanted, wanted->AceSize) == 0;
    }
    if (!found) return false;
  }
  return true;
}

// Whether an entry's DACL opens it beyond what its folder hands down: a DACL
// protected from inheritance (or none at all, which lets everyone in), an
// entry of its own that denies (it could lock the installer out), one
// of a kind this check does not read, or one letting an account other than
// the installing user, Administrators or SYSTEM do more than read and run
// it, whether marked inherited or not (the mark is the writer's word only).
// Entries of its own that grant no more than that are harmless and kept:
// Wine answers every file's DACL from its Unix mode bits (owner, SYSTEM and
// Everyone, none marked inherited, never protected), so "nothing of its own"
// would have every entry reset on every run there, to the same answer.
static bool LetsOthersIn(SECURITY_DESCRIPTOR_CONTROL control, PACL dacl, const ProtectedAccounts& accounts) {
  if ((control & SE_DACL_PROTECTED) || !dacl) return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) return true;
    if (header->AceType == ACCESS_DENIED_ACE_TYPE && (header->AceFlags & INHERITED_ACE)) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;
    const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
    const PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if (!accounts.IsTrustedOwner(sid) && (ace->Mask & ~kOthersMayHave) != 0) return true;
  }
  return false;
}

// One entry below a secured folder: a foreign owner is replaced, and a DACL
// that lets others in (LetsOthersIn) is dropped, so it has exactly what its
// folder hands down. An entry that is already sound is only read.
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
  // A control that cannot be read counts as protected: the entry is reset.
  if (!GetSecurityDescriptorControl(current, &control, &revision)) control = SE_DACL_PROTECTED;
  const bool opened = LetsOthersIn(control, dacl, accounts);
  const bool foreignOwner = !accounts.IsTrustedOwner(owner);
  if (!opened && !foreignOwner) return Result::Ok();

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

Result CheckNoReparsePointOnPath(const std::string& path) {
  const std::string stripped = StripTrailingBackslash(path);
  // From the first folder below the drive's root down to the path itself.
  for (size_t from = stripped.find('\\'); from != std::string::npos;) {
    const size_t end = stripped.find('\\', from + 1);
    const std::string component = stripped.substr(0, end);
    if (!PathExists(component)) break;
    if (IsReparsePoint(component)) return Result::Fail("reparse point on the path", component);
    from = end;
  }
  return Result::Ok();
}

Result CheckTrustedEntry(HANDLE handle, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return Result::FailWithLastError("read the attributes of", path);
  // By name as well: Wine opens a link's target even when asked for the
  // link, but shows the link's own attributes by name.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || IsReparsePoint(path))
    return Result::Fail("a reparse point", path);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error =
      GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor);
  UniqueLocalMem held(descriptor);
  if (error != ERROR_SUCCESS) return Result::Fail("read the owner of", path).Win32(error);
  ProtectedAccounts accounts;
  if (Result built = accounts.Build(path); !built) return built;
  if (!accounts.IsTrustedOwner(owner)) return Result::Fail("owned by another account", path);
  return Result::Ok();
}

Result HeldPath::Hold(const std::string& root, const std::string& path) {
  held_.clear();
  const std::string base = StripTrailingBackslash(root);
  const std::string stripped = StripTrailingBackslash(path);
  if (stripped.size() <= base.size() + 1 || LowerAscii(stripped.substr(0, base.size())) != LowerAscii(base) ||
      stripped[base.size()] != '\\')
    return Result::Fail("not below the installation", path);
  for (size_t cut = base.size(); cut != std::string::npos; cut = stripped.find('\\', cut + 1)) {
    const std::string folder = stripped.substr(0, cut);
    const std::u16string wide = LocalToWide(folder, kPathCodePage);
    if (IsReparsePoint(folder)) return Result::Fail("reparse point on the path", folder);
    UniqueHandle handle(CreateFileW(AsWide(wide), kHoldAccess, kHoldShare, nullptr, OPEN_EXISTING, kHoldFlags, nullptr));
    if (!handle) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Result::Ok();
      return Result::Fail("open", folder).Win32(error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) return Result::FailWithLastError("read the attributes of", folder);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Result::Fail("reparse point on the path", folder);
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Result::Fail("not a folder", folder);
    held_.push_back(std::move(handle));
  }
  if (IsReparsePoint(stripped)) return Result::Fail("a reparse point", stripped);
  return Result::Ok();
}

bool IsReparsePoint(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(AsWide(LocalToWide(StripTrailingBackslash(path), kPathCodePage)));
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace zir
