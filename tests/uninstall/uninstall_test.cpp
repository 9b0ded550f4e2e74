// The uninstaller: which folders it agrees to remove, the command it builds,
// and whole runs against a private uninstall entry and a scratch installation.
#include <gtest/gtest.h>

#include <windows.h>

#include <set>
#include <thread>

#include "engine/install/install_context.h"
#include "engine/register/registration.h"
#include "engine/system/process_utils.h"
#include "engine/uninstall/uninstaller.h"
#include "stand_in_window.h"
#include "text.h"
#include "uninstall_test_support.h"

namespace zir {
namespace {

using test::StandInWindow;
using test::L;
using test::PrivateCurrentUser;
using test::ScratchFolder;
using test::StartedProcesses;

// A machine with its Windows folder on C:, one user, and installations in
// the folders whose files are listed.
RemovalFolderFacts FakeMachine(std::set<std::string> files) {
  RemovalFolderFacts facts;
  facts.protectedFolders = {"C:\\windows", "C:\\windows\\system32", "C:\\Program Files\\", "C:\\users",
                            "C:\\users\\cafe", "C:\\tavrin\\profiles"};
  facts.systemTrees = {"C:\\windows\\"};
  // The set is copied into the function, which outlives this call. The look-up compares bytes,
  // unlike Windows, so a path in another letter case needs its own entry in the set.
  facts.fileExists = [files](const std::string& path) { return files.count(path) > 0; };
  return facts;
}

// One row of the table below; `name` appears in the failure message to tell which row went wrong.
struct FolderCase {
  const char* name;
  std::string folder;
  RemovalCheck expected;
};

TEST(RemovalFolder, AcceptsOnlyAnInstallationOfThePlatform) {
  const std::string gbkTrail5C = "\x95\x5C";  // a GBK character whose second byte is a backslash
  const std::string gbkTrail7C = "\x81\x7C";  // ... and one whose second byte is '|'
  const std::string cjk = L("网吧");
  // Several folders that must be refused are listed here too, such as D:\tavrin2 and
  // C:\windows\tavrin. Their refusal then has to come from the name or the place, not from a
  // missing manifest.
  std::set<std::string> files = {
      "D:\\tavrin\\md5.update",
      "d:\\TAVRIN\\md5.update",
      "E:\\games\\tavrin\\ZIRadazev.exe",
      "D:\\" + cjk + "\\tavrin\\md5.update",
      "D:\\" + gbkTrail7C + "\\tavrin\\md5.update",
      "C:\\windows\\tavrin\\md5.update",
      "C:\\tavrin\\md5.update",
      "D:\\tavrin2\\md5.update",
      "D:\\x\\" + gbkTrail5C + "tavrin\\md5.update",
  };
  const FolderCase cases[] = {
      {"accepted", "D:\\tavrin\\", RemovalCheck::kAccepted},
      {"accepted without trailing backslash", "D:\\tavrin", RemovalCheck::kAccepted},
      {"accepted in other letter case", "d:\\TAVRIN\\", RemovalCheck::kAccepted},
      {"accepted by the installer's copy", "E:\\games\\tavrin\\", RemovalCheck::kAccepted},
      {"accepted below a Chinese folder", "D:\\" + cjk + "\\tavrin\\", RemovalCheck::kAccepted},
      {"a GBK trail byte '|' is no pipe", "D:\\" + gbkTrail7C + "\\tavrin\\", RemovalCheck::kAccepted},
      {"empty", "", RemovalCheck::kMissing},
      {"drive root", "D:\\", RemovalCheck::kDriveRoot},
      {"bare drive", "D:", RemovalCheck::kDriveRoot},
      {"sibling name", "D:\\tavrin2\\", RemovalCheck::kNotPlatformFolder},
      {"other folder", "D:\\games\\", RemovalCheck::kNotPlatformFolder},
      {"below the platform folder", "D:\\tavrin\\data\\", RemovalCheck::kNotPlatformFolder},
      {"GBK trail byte 0x5C is no separator", "D:\\x\\" + gbkTrail5C + "tavrin\\", RemovalCheck::kNotPlatformFolder},
      {"relative", "tavrin\\", RemovalCheck::kNotAbsolute},
      {"drive-relative", "D:tavrin\\", RemovalCheck::kNotAbsolute},
      {"network share", "\\\\server\\share\\tavrin\\", RemovalCheck::kNotAbsolute},
      {"climbs with ..", "D:\\x\\..\\tavrin\\", RemovalCheck::kNotAbsolute},
      {"ends in ..", "D:\\tavrin\\..\\", RemovalCheck::kNotAbsolute},
      {"dots Windows drops", "D:\\...\\tavrin\\", RemovalCheck::kNotAbsolute},
      {"empty component", "D:\\\\tavrin\\", RemovalCheck::kNotAbsolute},
      {"forward slash", "D:\\x/..\\tavrin\\", RemovalCheck::kNotAbsolute},
      {"data stream", "D:\\x:y\\tavrin\\", RemovalCheck::kNotAbsolute},
      {"wildcard", "D:\\*\\tavrin\\", RemovalCheck::kNotAbsolute},
      {"inside Windows", "C:\\windows\\tavrin\\", RemovalCheck::kSystemFolder},
      {"inside Windows, other case", "C:\\WINDOWS\\System32\\tavrin\\", RemovalCheck::kSystemFolder},
      {"holds a protected folder", "C:\\tavrin\\", RemovalCheck::kSystemFolder},
      {"no manifest and no installer", "F:\\tavrin\\", RemovalCheck::kNoInstallation},
      {"double quote", "D:\\a\" & rd /s /q \"C:\\tavrin\\", RemovalCheck::kUnsafeCharacters},
      {"percent", "D:\\%SystemRoot%\\tavrin\\", RemovalCheck::kUnsafeCharacters},
      {"ampersand", "D:\\a&b\\tavrin\\", RemovalCheck::kUnsafeCharacters},
      {"caret", "D:\\a^b\\tavrin\\", RemovalCheck::kUnsafeCharacters},
      {"pipe", "D:\\a|b\\tavrin\\", RemovalCheck::kUnsafeCharacters},
      {"redirection", "D:\\a>b\\tavrin\\", RemovalCheck::kUnsafeCharacters},
      {"exclamation", "D:\\a!b\\tavrin\\", RemovalCheck::kUnsafeCharacters},
      {"line break", "D:\\a\r\nb\\tavrin\\", RemovalCheck::kUnsafeCharacters},
      {"tab", "D:\\a\tb\\tavrin\\", RemovalCheck::kUnsafeCharacters},
      {"lead byte without trail", "D:\\tavrin\\\x81", RemovalCheck::kUnsafeCharacters},
      {"lead byte before the quote", "D:\\tavrin\x81\"", RemovalCheck::kUnsafeCharacters},
  };
  RemovalFolderFacts facts = FakeMachine(files);
  for (const FolderCase& c : cases) {
    // The marker text shows that a refusal clears the output: a caller that overlooks the result
    // finds an empty string, not a folder to remove.
    std::string canonical = "untouched";
    EXPECT_EQ(CheckRemovalFolder(c.folder, facts, &canonical), c.expected) << c.name;
    if (c.expected != RemovalCheck::kAccepted) {
      EXPECT_EQ(canonical, "") << c.name;
    }
  }
}

TEST(RemovalFolder, CanonicalFormEndsInOneBackslash) {
  RemovalFolderFacts facts = FakeMachine({"D:\\tavrin\\md5.update"});
  std::string canonical;
  ASSERT_EQ(CheckRemovalFolder("D:\\tavrin", facts, &canonical), RemovalCheck::kAccepted);
  EXPECT_EQ(canonical, "D:\\tavrin\\");
}

TEST(RemovalFolder, RealSystemFoldersAreRefused) {
  // Whatever the registry says, the machine's own folders never go.
  RemovalFolderFacts facts = SystemRemovalFacts();
  // With every file reported as present, a refusal below can only come from where the folder lies.
  auto holdsEverything = [](const std::string&) { return true; };
  facts.fileExists = holdsEverything;
  char windows[MAX_PATH] = {};
  GetWindowsDirectoryA(windows, MAX_PATH);
  EXPECT_EQ(CheckRemovalFolder(EnsureTrailingBackslash(windows) + "tavrin\\", facts), RemovalCheck::kSystemFolder);
  EXPECT_EQ(CheckRemovalFolder(std::string(windows, 3), facts), RemovalCheck::kDriveRoot);
  EXPECT_FALSE(facts.protectedFolders.empty());
}

TEST(RemovalCommand, FolderIsOneQuotedArgumentAfterAPause) {
  // Four pings to the own machine have three gaps of about a second, which makes the pause. The
  // single & starts rd whatever ping returns. The trailing backslash is dropped, so the closing
  // quote directly follows the folder's name.
  EXPECT_EQ(RemovalCommandArguments("D:\\tavrin\\"), "/c ping 127.0.0.1 -n 4 -w 1000 & rd /s /q \"D:\\tavrin\"");
  std::string interpreter = CommandInterpreterPath();
  EXPECT_EQ(LowerAscii(FileNameOf(interpreter)), "cmd.exe");
  EXPECT_NE(interpreter.find(':'), std::string::npos) << "a full path, never a name to search for";
  EXPECT_TRUE(PathExists(interpreter)) << interpreter;
}

// A removal command pauses about three seconds, then removes the folder; under
// Wine on a loaded machine the whole can take many times that.
constexpr DWORD kRemovalCommandEndMs = 60 * 1000;

// A scratch installation "<scratch>\tavrin\" with its manifest, a waiting
// program standing for the platform's server, the desktop shortcuts and the
// uninstall entry pointing at it, in a private HKEY_CURRENT_USER.
class UninstallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // This must hold before any test writes or deletes the uninstall entry, since those calls name
    // HKEY_CURRENT_USER and would otherwise reach the real one. A fatal failure in SetUp keeps the
    // test body from running.
    ASSERT_TRUE(user_.ok()) << "HKEY_CURRENT_USER could not be redirected";
    folder_ = scratch_.path() + "tavrin\\";
    desktop_ = scratch_.path() + "desktop\\";
    // Nothing here creates the tavrin or desktop folders separately, so WriteText has to create
    // missing parent folders.
    ASSERT_TRUE(test::WriteText(folder_ + "md5.update", "{}"));
    ASSERT_TRUE(test::WriteText(folder_ + L("服务端\\readme.txt"), "server"));
    ASSERT_TRUE(test::WriteText(desktop_ + L("Velmora服务端.lnk"), "link"));
    ASSERT_TRUE(test::WriteText(desktop_ + L("Velmora控制台.lnk"), "link"));
    ASSERT_TRUE(test::PlaceWaiter(folder_ + L("服务端\\KTCoreServer.exe")));
    closing_.Reset();
    // No installation folder is put into ctx_: the run has to find it through the uninstall entry,
    // which is why tests call WriteEntry before they start it.
    ctx_.processId = GetCurrentProcessId();
    ctx_.desktopFolder = desktop_;
    ctx_.closing = &closing_;
    ctx_.reporter = &window_.page();
  }

  // Fills in every value the entry can have, with "x" wherever the content does not matter, so
  // that a removal has a complete entry to delete.
  void WriteEntry(const std::string& location) {
    UniqueRegKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kUninstallKeyPath, 0, nullptr, 0, KEY_WRITE, nullptr, key.put(),
                              nullptr),
              ERROR_SUCCESS);
    for (const char* name : kUninstallValueNames) {
      std::string value = std::string(name) == kInstallLocationValue ? location : std::string("x");
      // The size of a REG_SZ value includes its terminating null, hence the + 1.
      RegSetValueExA(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>(value.size() + 1));
    }
  }
  // Looks for the key alone, not its values: an entry that was emptied but not deleted still
  // counts as existing.
  bool EntryExists() {
    UniqueRegKey key;
    return RegOpenKeyExA(HKEY_CURRENT_USER, kUninstallKeyPath, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
  }
  bool Uninstall() {
    bool result = false;
    // The job writes to a local variable by reference, so this relies on RunWorker returning only
    // after the job has ended.
    window_.RunWorker([&] { result = RunUninstall(ctx_).ok(); });
    return result;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    // rfind with position 0 tests whether the script starts with the prefix. The matches keep the
    // order in which the window recorded them, which the tests compare.
    for (const std::string& s : window_.scripts())
      if (s.rfind("$('#msg')", 0) == 0) messages.push_back(s);
    return messages;
  }
  std::vector<std::string> ProgressScripts() {
    std::vector<std::string> progress;
    for (const std::string& s : window_.scripts())
      if (s.rfind("getNewPro(", 0) == 0) progress.push_back(s);
    return progress;
  }

  // The order of these members matters, as they are destroyed from last to first. programs_ ends
  // the server before scratch_ deletes the folder, because a running program's file cannot be
  // deleted; closing_ outlives window_, which holds its address; and user_ goes last, so the
  // registry stays redirected until everything else is gone.
  PrivateCurrentUser user_;
  ScratchFolder scratch_{"uninstall"};
  CancelSignal closing_;
  StandInWindow window_{&closing_};
  StartedProcesses programs_;
  std::string folder_, desktop_;
  InstallContext ctx_;
};

TEST_F(UninstallRun, RemovesServerShortcutsFolderAndEntryThenCountsDown) {
  WriteEntry(folder_);
  int32_t server = programs_.Start(folder_ + L("服务端\\KTCoreServer.exe"));
  ASSERT_GT(server, 0);

  EXPECT_TRUE(Uninstall());

  // The id is looked up through the handle kept in programs_, so the wait works even though the
  // uninstaller, not the test, ended the process.
  EXPECT_TRUE(programs_.WaitEnded(server, 5000)) << "the platform's server runs on";
  EXPECT_FALSE(test::FileExists(desktop_ + L("Velmora服务端.lnk")));
  EXPECT_FALSE(test::FileExists(desktop_ + L("Velmora控制台.lnk")));
  EXPECT_FALSE(FolderExists(folder_));
  EXPECT_FALSE(EntryExists());
  // The whole list is compared, so a missing, repeated or misplaced message fails: the outcome
  // comes first, then the countdown 3, 2, 1.
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            L("$('#msg').html('卸载完成')"),
                            L("$('#msg').html('卸载完成(3)')"),
                            L("$('#msg').html('卸载完成(2)')"),
                            L("$('#msg').html('卸载完成(1)')"),
                        }));
  // The bar climbs while the command runs (its pause alone takes seconds)
  // and ends full.
  std::vector<std::string> progress = ProgressScripts();
  // At least two scripts are needed for the first and the last to be different ones; a bar that
  // jumped straight to full would fail here.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), "getNewPro(0.01);");
  EXPECT_EQ(progress.back(), "getNewPro(1);");
  EXPECT_TRUE(window_.closeRequested());

  // What stayed behind (files in use during the first pass) goes with the
  // removal the shutdown starts, once.
  ASSERT_TRUE(test::WriteText(folder_ + "ZIRadazev.exe", "left behind"));
  // Takes no folder: it acts on what the run above left noted for the shutdown, so it has to come
  // after Uninstall().
  StartDeferredRemoval();
  ASSERT_TRUE(test::WaitForStartedCommands(kRemovalCommandEndMs));
  EXPECT_FALSE(FolderExists(folder_));
  ASSERT_TRUE(test::WriteText(folder_ + "ZIRadazev.exe", "after the one removal"));
  StartDeferredRemoval();
  // Without this wait the check below would prove nothing: a second command would still be in its
  // pause, and the file would be there either way.
  ASSERT_TRUE(test::WaitForStartedCommands(kRemovalCommandEndMs));
  EXPECT_TRUE(test::FileExists(folder_ + "ZIRadazev.exe")) << "the removal was started twice";
}

TEST_F(UninstallRun, ClosingDuringTheRemovalEndsItAndKeepsTheEntry) {
  WriteEntry(folder_);
  // The user closes the window as soon as the bar first moves, well inside
  // the command's pause.
  window_.onScript = [this](const std::string& script) {
    // Set on the first progress script and harmlessly again on later ones. The callback captures
    // the fixture, which outlives the run.
    if (script.rfind("getNewPro(", 0) == 0) closing_.Set();
  };

  EXPECT_FALSE(Uninstall());

  EXPECT_TRUE(EntryExists());
  // Had the command survived, its pause would have ended and the folder gone.
  ASSERT_TRUE(test::WaitForStartedCommands(kRemovalCommandEndMs));
  EXPECT_TRUE(test::FileExists(folder_ + "md5.update"));
  // No outcome is reported and no close is requested, as the closing came from the user's side.
  EXPECT_TRUE(Messages().empty());
  EXPECT_FALSE(window_.closeRequested());
}

TEST_F(UninstallRun, FilesInUseKeepTheEntryAndSaySo) {
  WriteEntry(folder_);
  // A file held open without delete sharing survives the removal command.
  const std::string held = folder_ + L("服务端\\data.db");
  ASSERT_TRUE(test::WriteText(held, "in use"));
  // The handle is local to the test body, so it closes before scratch_ is destroyed and the folder
  // can then be deleted.
  UniqueHandle open(CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(open.valid());

  EXPECT_FALSE(Uninstall());

  EXPECT_TRUE(test::FileExists(held));
  EXPECT_TRUE(EntryExists()) << "the user can run the uninstaller again";
  ASSERT_FALSE(Messages().empty());
  // The last message is compared, not the first, so it also shows that no countdown followed the
  // outcome.
  EXPECT_EQ(Messages().back(), L("$('#msg').html('卸载未完成:部分文件被占用')"));
  EXPECT_FALSE(window_.closeRequested()) << "the outcome stays on the page";
}

TEST_F(UninstallRun, TheInstallersOwnFileLeftForTheExitStillCountsAsDone) {
  WriteEntry(folder_);
  // The uninstaller runs from inside the folder; its own file goes with the
  // removal the shutdown starts once it has ended.
  ASSERT_TRUE(test::WriteText(folder_ + "ZIRadazev.exe", "the running uninstaller"));
  // The file is locked just as in the test before, yet the run must succeed. The difference lies
  // in ownFolder and exeFileName, set below, which mark this file as the uninstaller's own.
  UniqueHandle running(CreateFileA((folder_ + "ZIRadazev.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(running.valid());
  ctx_.ownFolder = folder_;
  ctx_.exeFileName = "ZIRadazev.exe";

  EXPECT_TRUE(Uninstall());

  EXPECT_FALSE(EntryExists());
  // The first message is the outcome; the countdown comes after it.
  EXPECT_EQ(Messages().front(), L("$('#msg').html('卸载完成')"));
  EXPECT_TRUE(window_.closeRequested());
}

TEST_F(UninstallRun, AnInterpreterThatCannotStartNeverLeavesThePageWaiting) {
  WriteEntry(folder_);
  // Bounded by an event, so that a run waiting for ever fails here instead
  // of hanging the test.
  CancelSignal ended;
  std::thread guard([&] {
    // Pause is true when the full minute passed without `ended` being set. Only then does the
    // guard set closing_, which frees a run that is stuck and makes the check on closing_ below
    // fail.
    if (ended.Pause(60000)) closing_.Set();
  });
  bool result = true;
  window_.RunWorker([&] { result = RunUninstall(ctx_, "C:\\no\\such\\cmd.exe").ok(); });
  // This has to come before the join; otherwise the join would last the whole minute and the guard
  // would set closing_ although the run had ended in time.
  ended.Set();
  guard.join();

  // Without the command the uninstaller removes the folder itself.
  EXPECT_FALSE(closing_.IsSet()) << "the run waited until the window closed";
  EXPECT_TRUE(result);
  EXPECT_FALSE(FolderExists(folder_));
  EXPECT_FALSE(EntryExists());
  ASSERT_FALSE(Messages().empty());
  EXPECT_EQ(Messages().front(), L("$('#msg').html('卸载完成')"));
}

// writeEntry is both input and expectation: an entry written before the run must still exist after
// it, and none may appear where none was written. messageUtf8 is the bare text, without the script
// around it.
struct RefusalCase {
  const char* name;
  bool writeEntry;
  std::string location;  // "@" stands for the scratch folder
  const char* messageUtf8;
};

TEST_F(UninstallRun, RefusedFolderLeavesEverythingAndStillCloses) {
  // The folder has the platform's name but neither manifest nor installer, so it gets past the
  // check of the name and is refused for having no installation. CreateDirectoryA makes one level
  // at a time, so the parent comes first.
  const std::string empty = scratch_.path() + "empty\\tavrin\\";
  CreateDirectoryA(StripTrailingBackslash(ParentFolder(empty)).c_str(), nullptr);
  CreateDirectoryA(StripTrailingBackslash(empty).c_str(), nullptr);
  const RefusalCase cases[] = {
      {"no entry", false, "", "未卸载:找不到安装位置"},
      {"no installation there", true, empty, "未卸载:安装位置中没有本平台"},
      {"the scratch folder's parent", true, scratch_.path(), "未卸载:安装位置不安全"},
  };
  // Started once for all the cases: the same process has to survive each refusal.
  int32_t server = programs_.Start(folder_ + L("服务端\\KTCoreServer.exe"));
  ASSERT_GT(server, 0);
  for (const RefusalCase& c : cases) {
    // Removes the entry of the previous case, which a refused run leaves in place.
    RegDeleteTreeA(HKEY_CURRENT_USER, kUninstallKeyPath);
    if (c.writeEntry) WriteEntry(c.location);
    // Each case gets its own window, because the checks on the first and last script need a record
    // that starts empty. The window ends with its round, so ctx_.reporter has to be set again in
    // each one.
    StandInWindow window(&closing_);
    ctx_.reporter = &window.page();
    // Starts as true, so the false expected below must come from the run itself.
    bool result = true;
    window.RunWorker([&] { result = RunUninstall(ctx_).ok(); });
    EXPECT_FALSE(result) << c.name;
    EXPECT_EQ(EntryExists(), c.writeEntry) << c.name;
    EXPECT_TRUE(programs_.IsRunning(server)) << c.name;
    EXPECT_TRUE(test::FileExists(desktop_ + L("Velmora服务端.lnk"))) << c.name;
    EXPECT_TRUE(test::FileExists(folder_ + "md5.update")) << c.name;
    EXPECT_TRUE(FolderExists(empty)) << c.name;
    ASSERT_FALSE(window.scripts().empty()) << c.name;
    EXPECT_EQ(window.scripts().front(), L((std::string("$('#msg').html('") + c.messageUtf8 + "')").c_str()))
        << c.name;
    // A refusal counts down like a success. For "no entry" the first script shows 未卸载:找不到安装位置 and
    // the last one the same text with (1) added, after which the window is asked to close.
    EXPECT_EQ(window.scripts().back(), L((std::string("$('#msg').html('") + c.messageUtf8 + "(1)')").c_str()))
        << c.name;
    EXPECT_TRUE(window.closeRequested()) << c.name;
  }
}

}  // namespace
}  // namespace zir
