#include "private_folder.h"

#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "text.h"

namespace zir {

// Full control for each account, inherited by the files and folders made
// below.
constexpr DWORD kInheritedByAll = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

namespace {

// The protected DACL and a security descriptor holding it.
class PrivateDacl {
 public:
  // False when an account's SID or the list cannot be made.
  bool Build();
  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
  SECURITY_DESCRIPTOR* descriptor() { return &descriptor_; }
  // Whether `owner` is one of the accounts that may hold the folder.
  bool MayOwn(PSID owner) const;

 private:
  std::vector<BYTE> user_, system_, administrators_;
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
};

}  // namespace

static Result CheckExistingFolder(const std::wstring& path, const std::string& folder, PrivateDacl& dacl,
                                  UniqueHandle& handle);

bool WellKnownSid(WELL_KNOWN_SID_TYPE type, std::vector<BYTE>& sid) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  sid.assign(size, 0);
  return CreateWellKnownSid(type, nullptr, sid.data(), &size) != FALSE;
}

bool CurrentUserSid(std::vector<BYTE>& sid) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  sid.assign(GetLengthSid(user), 0);
  return CopySid(static_cast<DWORD>(sid.size()), sid.data(), user) != FALSE;
}

bool PrivateDacl::Build() {
  if (!CurrentUserSid(user_) || !WellKnownSid(WinLocalSystemSid, system_) ||
      !WellKnownSid(WinBuiltinAdministratorsSid, administrators_))
    return false;
  std::vector<BYTE>* accounts[] = {&user_, &system_, &administrators_};
  DWORD size = sizeof(ACL);
  for (std::vector<BYTE>* sid : accounts) size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid->data());
  acl_.assign(size, 0);
  if (!InitializeAcl(acl(), size, ACL_REVISION)) return false;
  for (std::vector<BYTE>* sid : accounts)
    if (!AddAccessAllowedAceEx(acl(), ACL_REVISION, kInheritedByAll, FILE_ALL_ACCESS, sid->data())) return false;
  return InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE) &&
         // Protected: nothing of the parent's entries is inherited.
         SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

bool PrivateDacl::MayOwn(PSID owner) const {
  for (const std::vector<BYTE>* sid : {&user_, &system_, &administrators_})
    if (EqualSid(owner, const_cast<BYTE*>(sid->data()))) return true;
  return false;
}

// The folder as it is now, opened without following a reparse point: a real
// folder, owned by one of the accounts, its DACL reset.
static Result CheckExistingFolder(const std::wstring& path, const std::string& folder, PrivateDacl& dacl,
                                  UniqueHandle& handle) {
  // The path's own attributes first: Wine shows a link there only, Windows
  // on the handle below too (which cannot be swapped under it).
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return Result::Fail("private folder refused (a junction or link)", folder);
  // No delete sharing: while this handle is open the folder stays this folder.
  handle.reset(CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return Result::FailWithLastError("open private folder", folder);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return Result::FailWithLastError("inspect private folder", folder);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return Result::Fail("private folder refused (a junction or link)", folder);
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Result::Fail("private folder refused (not a folder)", folder);

  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return Result::Fail("read private folder's owner", folder).Win32(error);
  const bool ownedByUs = owner && dacl.MayOwn(owner);
  LocalFree(descriptor);
  if (!ownedByUs) return Result::Fail("private folder refused (owned by another account)", folder);

  error = SetSecurityInfo(handle.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, dacl.acl(), nullptr);
  if (error != ERROR_SUCCESS) return Result::Fail("set private folder's DACL", folder).Win32(error);
  return Result::Ok();
}

Result PreparePrivateFolder(const std::string& folder, UniqueHandle* held) {
  const std::wstring path(AsWide(LocalToWide(StripTrailingBackslash(folder), kPathCodePage)));
  if (path.empty()) return Result::Fail("private folder: no folder named", folder);
  PrivateDacl dacl;
  if (!dacl.Build()) return Result::FailWithLastError("private folder: build DACL", folder);

  SECURITY_ATTRIBUTES attributes{sizeof(attributes), dacl.descriptor(), FALSE};
  const bool created = CreateDirectoryW(path.c_str(), &attributes) != FALSE;
  if (!created && GetLastError() != ERROR_ALREADY_EXISTS) return Result::FailWithLastError("create private folder", folder);
  // Made just now or found: either way the checks run on what is there now
  // (another account may have made it a moment before).
  UniqueHandle handle;
  Result checked = CheckExistingFolder(path, folder, dacl, handle);
  if (checked && held) *held = std::move(handle);
  return checked;
}

}  // namespace zir
