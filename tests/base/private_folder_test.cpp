// The private folder: what it is made with, what it refuses to take over,
// and what holding it prevents.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "files.h"
#include "private_folder.h"
#include "test_support.h"
#include "text.h"

namespace zir {
namespace {

using test::ScratchFolder;

constexpr DWORD kUnixProgramWaitMs = 10000;
constexpr DWORD kUnixPollMs = 50;

struct Dacl {
  bool protectedFromParent = false;
  std::vector<std::string> grants;  // "<SID>:<mask>:<flags>" per allowing entry
};

std::string SidText(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string copy = text;
  LocalFree(text);
  return copy;
}

Dacl DaclOf(const std::string& path) {
  Dacl dacl;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                            &descriptor) != ERROR_SUCCESS)
    return dacl;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  dacl.protectedFromParent = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    dacl.grants.push_back(SidText(&allowed->SidStart) + ":" + std::to_string(allowed->Mask) + ":" +
                          std::to_string(allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)));
  }
  LocalFree(descriptor);
  return dacl;
}

std::string CurrentUserSidText() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  UniqueHandle owned(token);
  BYTE buffer[256];
  DWORD size = sizeof(buffer);
  if (!GetTokenInformation(token, TokenUser, buffer, size, &size)) return "?";
  return SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

// The three accounts, full control, inherited by files and folders below.
std::vector<std::string> ExpectedGrants() {
  const std::string rest = ":" + std::to_string(FILE_ALL_ACCESS) + ":" +
                           std::to_string(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  return {CurrentUserSidText() + rest, "S-1-5-18" + rest, "S-1-5-32-544" + rest};
}

// Everyone may do anything in `folder`, as on a data volume's root.
void OpenToEveryone(const std::string& folder) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  std::vector<BYTE> everyone(size);
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, everyone.data(), &size));
  EXPLICIT_ACCESSA access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.ptstrName = reinterpret_cast<LPSTR>(everyone.data());
  PACL acl = nullptr;
  ASSERT_EQ(SetEntriesInAclA(1, &access, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(SetNamedSecurityInfoA(const_cast<LPSTR>(folder.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(acl);
}

// Rights of Everyone ("S-1-1-0") in the list, 0 when it has no entry.
DWORD EveryoneRights(const Dacl& dacl) {
  DWORD rights = 0;
  for (const std::string& grant : dacl.grants)
    if (grant.rfind("S-1-1-0:", 0) == 0) rights |= std::stoul(grant.substr(8));
  return rights;
}

TEST(PrivateFolder, IsMadeOrTakenWithOnlyTheThreeAccounts) {
  ScratchFolder scratch("private");
  struct Case {
    const char* name;
    bool existsBefore;
  };
  for (const Case& c : {Case{"made afresh", false}, Case{"found open to everyone", true}}) {
    const std::string folder = scratch.path() + c.name;
    if (c.existsBefore) {
      ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
      OpenToEveryone(folder);
      ASSERT_NE(EveryoneRights(DaclOf(folder)) & FILE_WRITE_DATA, 0u);
    }
    ASSERT_TRUE(PreparePrivateFolder(folder + "\\")) << c.name;
    const Dacl dacl = DaclOf(folder);
    EXPECT_EQ(EveryoneRights(dacl) & (FILE_WRITE_DATA | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD), 0u) << c.name;
    if (!test::UnderWine()) {
      EXPECT_TRUE(dacl.protectedFromParent) << c.name;
      EXPECT_EQ(dacl.grants, ExpectedGrants()) << c.name;
    }
    // A second call finds its own folder and takes it again.
    EXPECT_TRUE(PreparePrivateFolder(folder)) << c.name;
  }
}

TEST(PrivateFolder, RefusesWhatIsNotAPlainFolder) {
  ScratchFolder scratch("private");
  const std::string file = scratch.path() + "a file";
  ASSERT_TRUE(WriteWholeFile(file, "x"));
  Result refused = PreparePrivateFolder(file);
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.what().find("not a folder"), std::string::npos) << refused.Describe();
  EXPECT_EQ(ReadWholeFile(file), "x");

  EXPECT_FALSE(PreparePrivateFolder(scratch.path() + "no parent\\below\\"));
}

// The Linux path Wine maps a Windows path to; empty outside Wine.
std::string UnixPathOf(const std::string& path) {
  using UnixNameFn = char*(CDECL*)(LPCWSTR);
  auto unixName = reinterpret_cast<UnixNameFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return {};
  const std::wstring wide(path.begin(), path.end());  // ASCII test paths
  char* name = unixName(wide.c_str());
  std::string copy = name ? name : "";
  HeapFree(GetProcessHeap(), 0, name);
  return copy;
}

// Runs a Linux program from Wine (which starts one directly) and waits until
// `path` exists or not, as `present` says: Wine does not report such a
// program's end faithfully.
bool RunUnixProgram(const std::string& program, const std::string& arguments, const std::string& path,
                    bool present) {
  std::string line = program + " " + arguments;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
    return false;
  UniqueHandle process(started.hProcess), thread(started.hThread);
  WaitForSingleObject(process.get(), kUnixProgramWaitMs);
  auto there = [&] { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; };
  for (DWORD waited = 0; there() != present && waited < kUnixProgramWaitMs; waited += kUnixPollMs) Sleep(kUnixPollMs);
  return there() == present;
}

// A link at `link` to the folder `target`, gone with the object: a Unix
// symbolic link under Wine (Wine shows it as a reparse point), a directory
// link on Windows.
class FolderLink {
 public:
  FolderLink(const std::string& target, const std::string& link) : link_(link) {
    if (!test::UnderWine()) {
      made_ = CreateSymbolicLinkA(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) != FALSE;
      return;
    }
    made_ = RunUnixProgram("/bin/ln", "-s \"" + UnixPathOf(target) + "\" \"" + UnixPathOf(link) + "\"", link, true);
  }
  ~FolderLink() {
    if (!made_) return;
    // Removed before the scratch folder goes, which would otherwise walk
    // through the link under Wine.
    if (!test::UnderWine()) RemoveDirectoryA(link_.c_str());
    else RunUnixProgram("/bin/rm", "\"" + UnixPathOf(link_) + "\"", link_, false);
  }
  bool made() const { return made_; }

 private:
  std::string link_;
  bool made_ = false;
};

TEST(PrivateFolder, RefusesALinkAndLeavesItsTargetAlone) {
  ScratchFolder scratch("private");
  const std::string target = scratch.path() + "elsewhere";
  const std::string link = scratch.path() + "linked";
  ASSERT_TRUE(CreateDirectoryA(target.c_str(), nullptr));
  ASSERT_TRUE(WriteWholeFile(target + "\\kept", "z"));
  FolderLink linked(target, link);
  if (!linked.made()) GTEST_SKIP() << "no folder link can be made here";
  Result refused = PreparePrivateFolder(link);
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.what().find("junction or link"), std::string::npos) << refused.Describe();
  EXPECT_EQ(ReadWholeFile(target + "\\kept"), "z");
}

TEST(PrivateFolder, AHeldFolderCannotBeRenamedOrRemoved) {
  ScratchFolder scratch("private");
  const std::string folder = scratch.path() + "held";
  const std::string elsewhere = scratch.path() + "moved";
  {
    UniqueHandle held;
    ASSERT_TRUE(PreparePrivateFolder(folder, &held));
    ASSERT_TRUE(held.valid());
    // Work inside it goes on as usual.
    ASSERT_TRUE(WriteWholeFile(folder + "\\inside", "y"));
    ASSERT_TRUE(DeleteFileA((folder + "\\inside").c_str()));
    if (!test::UnderWine()) {
      EXPECT_FALSE(MoveFileExA(folder.c_str(), elsewhere.c_str(), 0));
      EXPECT_FALSE(RemoveDirectoryA(folder.c_str()));
    }
    EXPECT_TRUE(FolderExists(folder));
  }
  EXPECT_TRUE(MoveFileExA(folder.c_str(), elsewhere.c_str(), 0)) << "let go once the handle is closed";
}

}  // namespace
}  // namespace zir
