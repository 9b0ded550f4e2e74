// Registration: uninstall entry values in order, shortcuts read back through
// the shell's own link loader, file versions.
#include <gtest/gtest.h>

#include <algorithm>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <shlobj.h>
#include <shobjidl.h>

#include "engine/install/install_context.h"
#include "engine/register/registration.h"
#include "engine/system/process_utils.h"
#include "engine_test_support.h"
#include "handles.h"
#include "text.h"

namespace zir {
namespace {

using test::L;
using test::ScratchFolder;

// The icon the installer carries for the console shortcut; its bytes do not
// matter to the shortcut.
constexpr char kConsoleIcon[] = "console icon";

// Runs the registration code against a scratch folder and the current user's registry hive, then
// reads the outcome back through Windows itself instead of trusting return values. The fixture
// fills one InstallContext whose install and desktop folders lie in the scratch folder, and the
// tests hand it to the writers or call the shortcut and version helpers directly. Uninstall values
// come back by enumerating the key, shortcuts by loading the .lnk file into a LinkInfo. A link
// that cannot be loaded gives empty fields and loaded set to false, so the comparisons fail
// instead of the reader.
struct LinkInfo {
  bool loaded = false;
  std::string target, arguments, workingFolder, iconPath;
  int iconIndex = -1;
};

// Strings are converted to the ANSI code page, the form the narrow paths in these tests have. The
// COM scope is declared before the interface pointers, so the pointers are destroyed first; COM
// needs interfaces released before it is shut down on the thread.
LinkInfo ReadLink(const std::string& linkPath) {
  LinkInfo info;
  ComScope com;
  ComPtr<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.put_void())))
    return info;
  ComPtr<IPersistFile> file;
  if (FAILED(link->QueryInterface(IID_IPersistFile, file.put_void()))) return info;
  std::u16string wide = LocalToWide(linkPath, CP_ACP);
  if (FAILED(file->Load(AsWide(wide), STGM_READ))) return info;
  wchar_t buf[MAX_PATH * 2] = {};
  auto local = [](const wchar_t* w) { return WideToLocal(AsU16(w), CP_ACP); };
  // The raw path is returned without a check that the target exists, which matters because several
  // tests link to programs they do not create.
  link->GetPath(buf, MAX_PATH * 2, nullptr, SLGP_RAWPATH);
  info.target = local(buf);
  // Cleared before each getter, so one that writes nothing yields an empty string and not the
  // previous field's text.
  buf[0] = 0;
  link->GetArguments(buf, MAX_PATH * 2);
  info.arguments = local(buf);
  buf[0] = 0;
  link->GetWorkingDirectory(buf, MAX_PATH * 2);
  info.workingFolder = local(buf);
  buf[0] = 0;
  link->GetIconLocation(buf, MAX_PATH * 2, &info.iconIndex);
  info.iconPath = local(buf);
  // Set once the file has loaded; the getters' own results are not checked, so an odd field shows
  // up in the caller's comparison.
  info.loaded = true;
  return info;
}

std::vector<std::pair<std::string, std::string>> UninstallValues() {
  std::vector<std::pair<std::string, std::string>> values;
  UniqueRegKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kUninstallKeyPath, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return values;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD nameLen = sizeof name;
    BYTE data[2048];
    DWORD dataLen = sizeof data, type = 0;
    if (RegEnumValueA(key.get(), i, name, &nameLen, nullptr, &type, data, &dataLen) != ERROR_SUCCESS) break;
    // Numbers as decimal text.
    if (type == REG_DWORD) {
      DWORD number = 0;
      memcpy(&number, data, sizeof number);
      values.emplace_back(name, std::to_string(number));
      continue;
    }
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << name;
    values.emplace_back(name, std::string(reinterpret_cast<char*>(data)));
  }
  return values;
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test writes to the
    // registry when this precondition fails.
    ASSERT_TRUE(privateUser.ok());
    // Values left by an interrupted run would add to the six the test counts. The result is
    // ignored because the key is normally absent.
    RegDeleteKeyA(HKEY_CURRENT_USER, kUninstallKeyPath);
    SetInstallFolder(ctx, scratch / "tavrin\\");
    ctx.desktopFolder = scratch / "desktop\\";
    ctx.installerFileName = "ZIRadazev.exe";
    ctx.createShortcuts = true;
    ctx.consoleIcon = kConsoleIcon;
    CreateDirectoryA(StripTrailingBackslash(ctx.installFolder).c_str(), nullptr);
    CreateDirectoryA(StripTrailingBackslash(ctx.desktopFolder).c_str(), nullptr);
  }
  // TearDown runs before the fixture's members are destroyed, so the key is deleted while
  // privateUser still exists.
  void TearDown() override { RegDeleteKeyA(HKEY_CURRENT_USER, kUninstallKeyPath); }
  test::PrivateCurrentUser privateUser;
  ScratchFolder scratch{"reg"};
  InstallContext ctx;
};

TEST_F(RegistrationTest, UninstallEntryHoldsItsValues) {
  const std::string inst = ctx.installFolder;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char today[16];
  std::snprintf(today, sizeof today, "%04u%02u%02u", now.wYear, now.wMonth, now.wDay);
  // 2000 bytes beside the server: the size is whole KiB, rounded up.
  WriteWholeFile(inst + "a.txt", std::string(2000, 'a'));
  for (bool withServer : {false, true}) {
    uint64_t bytes = 2000;
    if (withServer) {
      ASSERT_TRUE(test::PlaceSleeper(inst + L("服务端\\KTCoreServer.exe")));
      WIN32_FILE_ATTRIBUTE_DATA facts{};
      ASSERT_TRUE(GetFileAttributesExA((inst + L("服务端\\KTCoreServer.exe")).c_str(), GetFileExInfoStandard, &facts));
      bytes += facts.nFileSizeLow;
    }
    WriteUninstallEntry(ctx);
    auto values = UninstallValues();
    ASSERT_EQ(values.size(), 11u);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"DisplayIcon", inst + "ZIRadazev.exe"},
        {"DisplayName", L("Velmora网吧管理平台")},
        {"InstallLocation", inst},
        {"DisplayVersion", withServer ? "3.1.4.15" : ""},
        {"UninstallString", inst + "ZIRadazev.exe -un"},
        {"Publisher", "Velmora"},
        {"QuietUninstallString", "\"" + inst + "ZIRadazev.exe\" -un /S"},
        {"InstallDate", today},
        {"EstimatedSize", std::to_string((bytes + 1023) / 1024)},
        {"NoModify", "1"},
        {"NoRepair", "1"},
    };
    // The registry lists values in its own order; the writer's order is not observable here.
    std::sort(values.begin(), values.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(values, expected) << (withServer ? "with server" : "without server");
  }
}

// The size walks every folder, however deep and however many (they are
// listed on several threads): a tree of folders in folders, some empty,
// each file counted once.
TEST_F(RegistrationTest, EstimatedSizeCountsEveryFileOfADeepTree) {
  const std::string inst = ctx.installFolder;
  uint64_t bytes = 0;
  for (int top = 0; top < 6; ++top)
    for (int mid = 0; mid < 5; ++mid)
      for (int leaf = 0; leaf < 4; ++leaf) {
        const std::string folder =
            inst + "m" + std::to_string(top) + "\\p" + std::to_string(mid) + "\\q" + std::to_string(leaf) + "\\";
        ASSERT_TRUE(EnsureFolderFor(folder));
        if (leaf == 3) continue;  // an empty folder
        const size_t size = 1000 + 37 * (top * 20 + mid * 4 + leaf);
        ASSERT_TRUE(WriteWholeFile(folder + "f.dat", std::string(size, 'x')));
        ASSERT_TRUE(WriteWholeFile(inst + "m" + std::to_string(top) + "\\p" + std::to_string(mid) + "\\g" +
                                       std::to_string(leaf) + ".dat",
                                   std::string(size, 'y')));
        bytes += 2 * size;
      }
  WriteUninstallEntry(ctx);
  std::string estimated;
  for (const auto& [name, value] : UninstallValues())
    if (name == "EstimatedSize") estimated = value;
  EXPECT_EQ(estimated, std::to_string((bytes + 1023) / 1024));
}

// A file without version information and an empty path both give an empty string, which is what
// the uninstall entry shows when no server program is installed.
TEST_F(RegistrationTest, FileVersionOfProgramsAndOthers) {
  ASSERT_TRUE(test::PlaceSleeper(scratch / "v.exe"));
  EXPECT_EQ(FileVersion(scratch / "v.exe"), "3.1.4.15");
  WriteWholeFile(scratch / "plain.txt", "x");
  EXPECT_EQ(FileVersion(scratch / "plain.txt"), "");
  EXPECT_EQ(FileVersion(""), "");
}

TEST_F(RegistrationTest, ShortcutDefaultsAndGivenSettings) {
  struct Case {
    const char* name;
    std::string target, working, arguments, icon;
    std::string wantWorking, wantIconPath;
    int wantIconIndex;
  } cases[] = {
      {"defaults", scratch / "app\\Run.exe", "", "", "", scratch / "app", scratch / "app\\Run.exe", 0},
      {"no extension", scratch / "app\\Runner", "", "", "", scratch / "app", "SHELL32.dll", 4},
      {"given", scratch / "app\\Run.exe", scratch / "w", "-un", scratch / "i.ico,0", scratch / "w", scratch / "i.ico", 0},
  };
  for (const Case& c : cases) {
    const std::string link = scratch / (std::string(c.name) + ".lnk");
    ASSERT_TRUE(CreateShortcut(link, c.target, c.working, c.arguments, c.icon)) << c.name;
    LinkInfo info = ReadLink(link);
    ASSERT_TRUE(info.loaded) << c.name;
    // Paths are compared without regard to case, as Windows treats them; arguments must match
    // exactly.
    EXPECT_EQ(LowerAscii(info.target), LowerAscii(c.target)) << c.name;
    EXPECT_EQ(info.arguments, c.arguments) << c.name;
    EXPECT_EQ(LowerAscii(info.workingFolder), LowerAscii(c.wantWorking)) << c.name;
    EXPECT_EQ(LowerAscii(info.iconPath), LowerAscii(c.wantIconPath)) << c.name;
    EXPECT_EQ(info.iconIndex, c.wantIconIndex) << c.name;
  }
}

TEST_F(RegistrationTest, InstallShortcutsFollowTheConsoleProgramAndTheCheckbox) {
  const std::string inst = ctx.installFolder, desk = ctx.desktopFolder;
  const std::string serverLink = desk + L(kServerShortcutUtf8), consoleLink = desk + L(kConsoleShortcutUtf8);

  // Neither program exists yet. The server shortcut is made all the same, and the console shortcut
  // falls back to KTCoreConsole.exe, with that program as its icon.
  CreateInstallShortcuts(ctx);
  EXPECT_EQ(LowerAscii(ReadLink(serverLink).target), LowerAscii(inst + L("服务端\\KTCoreServer.exe")));
  LinkInfo console = ReadLink(consoleLink);
  EXPECT_EQ(LowerAscii(console.target), LowerAscii(inst + L("控制台\\KTCoreConsole.exe")));
  EXPECT_EQ(LowerAscii(console.iconPath), LowerAscii(inst + L("控制台\\KTCoreConsole.exe")));
  LinkInfo uninstall = ReadLink(inst + "Uninstall.lnk");
  EXPECT_EQ(LowerAscii(uninstall.target), LowerAscii(inst + "ZIRadazev.exe"));
  EXPECT_EQ(uninstall.arguments, "-un");

  // With the console app present, its icon is kept inside the installation.
  ASSERT_TRUE(EnsureFolderFor(inst + L("控制台\\KTCoreApp.exe")));
  // Two bytes are enough, since only the presence of the file should change the target.
  ASSERT_TRUE(WriteWholeFile(inst + L("控制台\\KTCoreApp.exe"), "MZ"));
  CreateInstallShortcuts(ctx);
  console = ReadLink(consoleLink);
  EXPECT_EQ(LowerAscii(console.target), LowerAscii(inst + L("控制台\\KTCoreApp.exe")));
  EXPECT_EQ(LowerAscii(console.iconPath), LowerAscii(inst + L(kConsoleIconUtf8)));
  EXPECT_TRUE(PathExists(inst + L(kConsoleIconUtf8)));

  // Unchecked: no desktop shortcuts, the uninstall shortcut still comes.
  DeleteFileA(serverLink.c_str());
  // The earlier calls made all three links, so they must go first or the checks below would see
  // old files.
  DeleteFileA(consoleLink.c_str());
  DeleteFileA((inst + "Uninstall.lnk").c_str());
  ctx.createShortcuts = false;
  CreateInstallShortcuts(ctx);
  EXPECT_FALSE(PathExists(serverLink));
  EXPECT_FALSE(PathExists(consoleLink));
  EXPECT_TRUE(PathExists(inst + "Uninstall.lnk"));
}

// The shell reports success as a value above 32, so any failure code lies at or below it.
TEST(OpenWithShell, MissingFileFailsWithTheShellsCode) {
  EXPECT_LE(OpenWithShell("Z:\\no\\such\\file-zir.exe", "", SW_HIDE), 32);
}

}  // namespace
}  // namespace zir
