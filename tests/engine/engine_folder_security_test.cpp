// The installation folder's DACL, read back with GetNamedSecurityInfoW: no
// entry lets Users or Authenticated Users write, nothing is inherited from
// the folder above, and the installing user keeps full control.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/register/folder_security.h"
#include "engine_test_support.h"
#include "files.h"
#include "handles.h"
#include "private_folder.h"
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

// Owner, DACL and its protection of `path` as SDDL text: what a change to
// its security would show in (empty when it cannot be read).
std::string SecurityText(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::u16string wide = LocalToWide(StripTrailingBackslash(path), kPathCodePage);
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (GetNamedSecurityInfoW(AsWide(wide), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return std::string();
  LPWSTR text = nullptr;
  std::string result;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text, nullptr))
    result = WideToLocal(std::u16string(reinterpret_cast<const char16_t*>(text)), kPathCodePage);
  LocalFree(text);
  LocalFree(sd);
  return result;
}

// Gives `path` a DACL of its own, as given (SetFileSecurity inherits
// nothing): full control for the installing user, and `rights` for the
// account `other`.
void GrantOwnEntries(const std::string& path, WELL_KNOWN_SID_TYPE other, DWORD rights) {
  std::vector<BYTE> user, sid = Sid(other);
  ASSERT_TRUE(CurrentUserSid(user));
  EXPLICIT_ACCESSW access[2] = {};
  access[0].grfAccessPermissions = FILE_ALL_ACCESS;
  access[0].Trustee.ptstrName = reinterpret_cast<LPWSTR>(user.data());
  access[1].grfAccessPermissions = rights;
  access[1].Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
  for (EXPLICIT_ACCESSW& a : access) {
    a.grfAccessMode = SET_ACCESS;
    a.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  }
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(2, access, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR descriptor;
  const bool made = InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                    SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
  const std::u16string wide = LocalToWide(StripTrailingBackslash(path), kPathCodePage);
  EXPECT_TRUE(made && SetFileSecurityW(AsWide(wide), DACL_SECURITY_INFORMATION, &descriptor)) << path;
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

// Where junctions lead, and how to make one. On Windows a junction made
// with FSCTL_SET_REPARSE_POINT ("mklink /J") in a scratch folder; under
// Wine, which makes none, the folder run-with-links.sh laid out with Unix
// symbolic links (Wine shows them as reparse points) at the same places.
class Junctions {
 public:
  explicit Junctions(const ScratchFolder& scratch) {
    if (UnderWine()) {
      const char* links = std::getenv("ZIR_TEST_LINKS");
      if (links) base_ = EnsureTrailingBackslash(links);
    } else {
      base_ = scratch.path();
    }
    target_ = base_ + "target\\";
    available_ = !base_.empty() && EnsureFolderFor(target_);
  }

  bool available() const { return available_; }
  // The folder the tree is made in, and where its junctions lead.
  const std::string& base() const { return base_; }
  const std::string& target() const { return target_; }
  // A junction at `link` leading to target() (under Wine: the one laid out).
  bool Make(const std::string& link) const { return UnderWine() ? IsReparsePoint(link) : MakeJunction(link, target_); }

 private:
  static bool MakeJunction(const std::string& link, const std::string& target) {
    if (!CreateDirectoryA(link.c_str(), nullptr)) return false;
    const std::u16string print = LocalToWide(StripTrailingBackslash(target), kPathCodePage);
    const std::u16string substitute = u"\\??\\" + print;
    // REPARSE_DATA_BUFFER's mount point form: tag, lengths, then both names.
    std::vector<BYTE> buffer(8 + 8 + (substitute.size() + print.size() + 2) * 2);
    auto put16 = [&](size_t at, size_t v) {
      buffer[at] = v & 0xff;
      buffer[at + 1] = (v >> 8) & 0xff;
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    memcpy(buffer.data(), &tag, 4);
    put16(4, buffer.size() - 8);
    put16(8, 0);
    put16(10, substitute.size() * 2);
    put16(12, (substitute.size() + 1) * 2);
    put16(14, print.size() * 2);
    memcpy(buffer.data() + 16, substitute.data(), substitute.size() * 2);
    memcpy(buffer.data() + 16 + (substitute.size() + 1) * 2, print.data(), print.size() * 2);
    UniqueHandle dir(CreateFileA(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!dir) return false;
    DWORD returned = 0;
    return DeviceIoControl(dir.get(), FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                           nullptr, 0, &returned, nullptr) &&
           IsReparsePoint(link);
  }

  std::string base_, target_;
  bool available_ = false;
};

// A junction redirects every write and delete below it: an installation
// folder that holds one anywhere is refused, and nothing is done to where it
// leads.
TEST(FolderSecurity, FoldersThatAreOrHoldReparsePointsAreRefused) {
  ScratchFolder scratch("reparse");
  Junctions junctions(scratch);
  if (!junctions.available()) GTEST_SKIP() << "no junctions here (run-with-links.sh makes them under Wine)";
  const std::string elsewhere = junctions.target();
  ASSERT_TRUE(WriteWholeFile(elsewhere + "keep.txt", "the user's"));
  OpenToEveryone(elsewhere);

  const std::string install = junctions.base() + "tavrin\\";
  ASSERT_TRUE(EnsureFolderFor(install + "temp\\sub\\"));
  ASSERT_TRUE(junctions.Make(install + "temp\\sub\\link"));
  const Result refusedInstall = SecureInstallFolder(install);
  EXPECT_FALSE(refusedInstall);
  EXPECT_NE(refusedInstall.path().find("link"), std::string::npos) << refusedInstall.Describe();

  EXPECT_EQ(ReadWholeFile(elsewhere + "keep.txt"), "the user's");
  EXPECT_NE(ReadDacl(StripTrailingBackslash(elsewhere)).everyoneRights & kAnyWrite, 0u)
      << "the DACL reached the junction's target";

  // The path checks of recovery, the undo and the uninstaller: a link on
  // the way, or at the end, is named; a plain path, or one that stops
  // before anything is missing, passes.
  const struct {
    std::string path;
    bool refused;
  } paths[] = {
      {install + "temp\\sub\\", false},
      {install + "temp\\sub\\link", true},
      {install + "temp\\sub\\link\\keep.txt", true},
      {install + "temp\\missing\\deeper.txt", false},
  };
  for (const auto& c : paths) {
    const Result checked = CheckNoReparsePointOnPath(c.path);
    EXPECT_EQ(!checked, c.refused) << c.path << ": " << checked.Describe();
    HeldPath held;
    EXPECT_EQ(!held.Hold(install, c.path), c.refused) << c.path;
  }
  DeleteFileA((elsewhere + "keep.txt").c_str());
}

// An existing installation is made to follow its folder: an entry below it
// that another account opened up (with entries of its own, protected from
// inheritance) loses those entries.
TEST(FolderSecurity, EntriesBelowAnExistingInstallationFollowIt) {
  ScratchFolder scratch("tree");
  const std::string install = scratch / "tavrin\\";
  const std::string planted = install + "temp\\";
  ASSERT_TRUE(EnsureFolderFor(planted + "a.dll"));
  ASSERT_TRUE(WriteWholeFile(planted + "a.dll", "extracted"));
  OpenToEveryone(planted);
  OpenToEveryone(planted + "a.dll");
  ASSERT_NE(ReadDacl(StripTrailingBackslash(planted)).everyoneRights & kAnyWrite, 0u);
  ASSERT_TRUE(SecureInstallFolder(install));
  for (const std::string& entry : {StripTrailingBackslash(planted), planted + "a.dll"}) {
    const Dacl d = ReadDacl(entry);
    ASSERT_TRUE(d.read) << entry;
    EXPECT_EQ(d.everyoneRights & kAnyWrite, 0u) << entry;
    EXPECT_EQ(d.usersRights & kAnyWrite, 0u) << entry;
  }
  EXPECT_EQ(ReadWholeFile(planted + "a.dll"), "extracted");
}

// A run over an installation that is already sound writes nothing: every
// entry's security reads the same after it, including entries with entries
// of their own that open them to nobody (a reset would drop those). Entries
// that let another account write are still reset.
TEST(FolderSecurity, ASecondWalkOverASoundTreeChangesNothing) {
  struct Case {
    const char* entry;
    WELL_KNOWN_SID_TYPE other;
    DWORD rights;
    bool kept;
  };
  const Case cases[] = {
      {"own-system.txt", WinLocalSystemSid, FILE_ALL_ACCESS, true},
      {"sub\\own-read.txt", WinWorldSid, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, true},
      {"sub\\deeper", WinBuiltinAdministratorsSid, FILE_ALL_ACCESS, true},
      {"sub\\users-write.txt", WinBuiltinUsersSid, FILE_GENERIC_READ | FILE_GENERIC_WRITE, false},
  };
  ScratchFolder scratch("again");
  const std::string install = scratch / "tavrin\\";
  const std::vector<std::string> plain = {"a.txt", "sub\\b.txt", "sub\\deeper\\c.txt"};
  for (const std::string& file : plain) ASSERT_TRUE(EnsureFolderFor(install + file) && WriteWholeFile(install + file, "x"));
  for (const Case& c : cases)
    if (std::string(c.entry).find('.') != std::string::npos) ASSERT_TRUE(WriteWholeFile(install + c.entry, "x"));
  ASSERT_TRUE(SecureInstallFolder(install));
  for (const Case& c : cases) GrantOwnEntries(install + c.entry, c.other, c.rights);

  std::vector<std::string> entries = {install, install + "sub"};
  for (const std::string& file : plain) entries.push_back(install + file);
  for (const Case& c : cases)
    if (c.kept) entries.push_back(install + c.entry);
  std::vector<std::string> before;
  for (const std::string& entry : entries) before.push_back(SecurityText(entry));

  ASSERT_TRUE(SecureInstallFolder(install));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_FALSE(before[i].empty()) << entries[i];
    EXPECT_EQ(SecurityText(entries[i]), before[i]) << entries[i];
  }
  for (const Case& c : cases) {
    if (c.kept) continue;
    const Dacl d = ReadDacl(install + c.entry);
    ASSERT_TRUE(d.read) << c.entry;
    EXPECT_EQ(d.usersRights & kAnyWrite, 0u) << c.entry;
    EXPECT_EQ(d.everyoneRights & kAnyWrite, 0u) << c.entry;
  }
}

}  // namespace
}  // namespace zir
