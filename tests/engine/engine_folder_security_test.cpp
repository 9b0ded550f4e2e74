// The installation folder's DACL, read back with GetNamedSecurityInfoW: no
// entry lets Users or Authenticated Users write, nothing is inherited from
// the folder above, and the installing user keeps full control.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "engine_test_support.h"
#include "files.h"
#include "folder_security.h"
#include "text.h"

namespace zir {
namespace {

using test::ScratchFolder;

constexpr DWORD kAnyWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                            FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

std::vector<BYTE> Sid(WELL_KNOWN_SID_TYPE type) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  std::vector<BYTE> sid(size);
  EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
  return sid;
}

struct Dacl {
  bool read = false, isProtected = false;
  DWORD usersRights = 0, authenticatedRights = 0, everyoneRights = 0, systemRights = 0;
  int entries = 0;
};

Dacl ReadDacl(const std::string& folder) {
  Dacl d;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::u16string wide = LocalToWide(folder, kPathCodePage);
  if (GetNamedSecurityInfoW(AsWide(wide), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                            nullptr, &sd) != ERROR_SUCCESS)
    return d;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  d.isProtected = (control & SE_DACL_PROTECTED) != 0;
  const std::vector<BYTE> users = Sid(WinBuiltinUsersSid), authenticated = Sid(WinAuthenticatedUserSid),
                          everyone = Sid(WinWorldSid), system = Sid(WinLocalSystemSid);
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(acl, i, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    PSID sid = &ace->SidStart;
    ++d.entries;
    if (EqualSid(sid, const_cast<BYTE*>(users.data()))) d.usersRights |= ace->Mask;
    if (EqualSid(sid, const_cast<BYTE*>(authenticated.data()))) d.authenticatedRights |= ace->Mask;
    if (EqualSid(sid, const_cast<BYTE*>(everyone.data()))) d.everyoneRights |= ace->Mask;
    if (EqualSid(sid, const_cast<BYTE*>(system.data()))) d.systemRights |= ace->Mask;
  }
  d.read = true;
  LocalFree(sd);
  return d;
}

// Everyone may do anything in `folder`, as on a data volume's root.
void OpenToEveryone(const std::string& folder) {
  std::vector<BYTE> everyone = Sid(WinWorldSid);
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone.data());
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &access, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
  std::u16string wide = LocalToWide(StripTrailingBackslash(folder), kPathCodePage);
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(AsWide(wide)), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(acl);
}

bool UnderWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

TEST(FolderSecurity, TheInstallFolderIsClosedToOtherAccounts) {
  ScratchFolder scratch("acl");
  // A fresh folder, and one that already exists, open to everyone, with a file in it.
  const std::string fresh = scratch / "tavrin\\";
  const std::string existing = scratch / "old\\tavrin\\";
  ASSERT_TRUE(EnsureFolderFor(existing + "a.txt"));
  ASSERT_TRUE(WriteWholeFile(existing + "a.txt", "kept"));
  OpenToEveryone(existing);
  ASSERT_NE(ReadDacl(StripTrailingBackslash(existing)).everyoneRights & kAnyWrite, 0u);
  for (const std::string& folder : {fresh, existing}) {
    ASSERT_TRUE(SecureInstallFolder(folder)) << folder;
    const Dacl d = ReadDacl(StripTrailingBackslash(folder));
    ASSERT_TRUE(d.read) << folder;
    EXPECT_EQ(d.usersRights & kAnyWrite, 0u) << folder;
    EXPECT_EQ(d.authenticatedRights & kAnyWrite, 0u) << folder;
    EXPECT_EQ(d.everyoneRights & kAnyWrite, 0u) << folder;
    EXPECT_EQ(d.systemRights & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS)) << folder;
    // Wine keeps a file's permissions as Unix mode bits (owner, SYSTEM,
    // Everyone): the protected four-entry DACL itself is Windows' to hold.
    if (!UnderWine()) {
      EXPECT_TRUE(d.isProtected) << folder;
      EXPECT_NE(d.usersRights & FILE_GENERIC_READ, 0u) << folder;
      EXPECT_EQ(d.everyoneRights, 0u) << folder;
      EXPECT_EQ(d.entries, 4) << folder;
    }
  }
  EXPECT_EQ(ReadWholeFile(existing + "a.txt"), "kept");
  // The folder can still be used by the installing user.
  EXPECT_TRUE(WriteWholeFile(fresh + "b.txt", "written"));
}

}  // namespace
}  // namespace zir
