// Process and path utilities: the filter rules that decide which programs
// an installation ends, and the path helpers placement builds on.
#include <gtest/gtest.h>

#include "engine/system/process_utils.h"
#include "engine_test_support.h"
#include "text.h"

namespace zir {
namespace {

using test::L;
using test::ScratchFolder;
using test::StartedProcesses;

TEST(PathHelpers, ExtensionNameAndStem) {
  struct Case {
    std::string path, extension, name, stem;
  } cases[] = {
      {"D:\\tavrin\\a\\KTCoreServer.exe", ".exe", "KTCoreServer.exe", "D:\\tavrin\\a\\KTCoreServer"},
      {"D:\\tavrin\\lib.tar.gz", ".gz", "lib.tar.gz", "D:\\tavrin\\lib.tar"},
      {"D:\\tavrin\\noext", "", "noext", "D:\\tavrin\\noext"},
      {"D:\\tavrin.d\\noext", "", "noext", "D:\\tavrin.d\\noext"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileExtension(c.path), c.extension) << c.path;
    EXPECT_EQ(FileNameOf(c.path), c.name) << c.path;
    EXPECT_EQ(RemoveExtension(c.path), c.stem) << c.path;
  }
}

TEST(PathHelpers, ContainedRelativePaths) {
  struct Case {
    std::string path;
    bool trailingAllowed, contained;
  } cases[] = {
      {"a.txt", false, true},
      {L("服务端\\KTCoreServer.exe"), false, true},
      {"WebService\\Html\\x.js", false, true},
      {"client\\", true, true},
      {"client\\", false, false},
      {"", false, false},
      {"..\\..\\x", false, false},
      {"a\\..\\..\\x", false, false},
      {"a\\.\\x", false, false},
      {"a\\...\\x", false, false},
      {".. \\x", false, false},
      {"\\Windows\\x", false, false},
      {"/etc/passwd", false, false},
      {"a/../../x", false, false},
      {"C:\\x", false, false},
      {"C:x", false, false},
      {"a\\\\b", false, false},
      {"a\\b:stream", false, false},
      {"com1.txt", false, false},
      {"aux\\x.txt", false, false},
      {"a.\\x", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsContainedRelativePath(c.path, c.trailingAllowed), c.contained) << c.path;
}

// Names Windows would not write as given, and the same bytes read in other
// ANSI code pages: the check reads a path the way the file calls will.
TEST(PathHelpers, HostileServerPaths) {
  struct Case {
    const char* path;
    unsigned codePage;
    bool contained;
  } cases[] = {
      // Devices, in any case, with any extension, in any component.
      {"com1.txt", 936, false}, {"AUX\\x.txt", 936, false}, {"a\\Nul", 936, false},
      {"lpt9 .log", 936, false}, {"CON.tar.gz", 936, false}, {"prn", 936, false},
      {"com10.txt", 936, true}, {"console.txt", 936, true}, {"a.con", 936, true},
      // Names Windows changes or reads as something else.
      {"trail.", 936, false}, {"space \\x", 936, false}, {"a\\b.txt:evil", 936, false},
      {"a\\b::$DATA", 936, false}, {"a*b", 936, false}, {"a\\b\\", 936, false},
      // A GBK character whose trail byte is 0x5C is not a separator in GBK,
      // but is one in every other code page: there the path has an empty
      // component, or is not text at all.
      {"\x95\x5C\\a.txt", 936, true},
      {"\x95\x5C\\a.txt", 1252, false},
      {"\x95\x5C\\a.txt", 65001, false},
      {"a\xC3\\..\\..\\evil.exe", 936, false},
      {"a\xC3\\..\\..\\evil.exe", 1252, false},
      {"a\xC3\\..\\..\\evil.exe", 932, false},
      {"a\xC3\\..\\..\\evil.exe", 65001, false},
      // Under GBK "\xC3\\" is one character: ".." then never stands alone.
      {"a\xC3\\..\xC3\\..\\b.txt", 936, false},
      {"a\xC3\\..\xC3\\..\\b.txt", 1252, false},
      {"\xE6\x9C\x8D\\a.txt", 65001, true},
      {"\xE6\x9C\\a.txt", 65001, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsContainedRelativePath(c.path, false, c.codePage), c.contained) << c.path << " in " << c.codePage;
}

TEST(PathHelpers, JoinedPathsStayBelowTheirFolder) {
  ScratchFolder scratch("contained");
  const std::string folder = scratch.path();
  struct Case {
    const char* path;
    bool trailingAllowed, ok;
  } cases[] = {
      {"a\\b.txt", false, true}, {"client\\", true, true},   {"..\\x", false, false},
      {"com1.txt", false, false}, {"x\\aux", false, false}, {"a\\b.txt:s", false, false},
      {"a \\b", false, false},   {"C:x", false, false},     {"\\\\?\\C:\\x", false, false},
  };
  for (const Case& c : cases) {
    const Result checked = CheckContainedPath(folder, c.path, c.trailingAllowed);
    EXPECT_EQ(checked.ok(), c.ok) << c.path << ": " << checked.Describe();
    if (!c.ok) EXPECT_EQ(checked.path(), c.path);
  }
}

TEST(PathHelpers, EnsureFolderForCreatesTopDownAndNotTheFile) {
  ScratchFolder scratch("ensure");
  const std::string file = scratch / "upper\\lower\\file.txt";
  EXPECT_TRUE(EnsureFolderFor(file));
  EXPECT_TRUE(FolderExists(scratch / "upper"));
  EXPECT_TRUE(FolderExists(scratch / "upper\\lower"));
  EXPECT_FALSE(PathExists(file));

  // A path ending in a backslash names the folder itself.
  EXPECT_TRUE(EnsureFolderFor(scratch / "x\\y\\"));
  EXPECT_TRUE(FolderExists(scratch / "x\\y"));
  EXPECT_TRUE(EnsureFolderFor(scratch / "服务端\\KTCoreServer.exe"));
  EXPECT_TRUE(FolderExists(scratch / "服务端"));

  EXPECT_FALSE(EnsureFolderFor(""));
  EXPECT_TRUE(EnsureFolderFor("C:\\"));
}

TEST(PathHelpers, WholeFilesAndRetryWrite) {
  ScratchFolder scratch("files");
  const std::string file = scratch / "a.bin";
  std::string bytes("\x00\x01zz\xff", 5);
  EXPECT_TRUE(WriteFileWithRetry(file, bytes));
  EXPECT_EQ(ReadWholeFile(file), bytes);
  EXPECT_TRUE(WriteFileWithRetry(file, ""));  // replaced, now empty
  EXPECT_TRUE(PathExists(file));
  EXPECT_EQ(ReadWholeFile(file), "");
  EXPECT_TRUE(RemoveFolderTree(scratch.path()));
  EXPECT_FALSE(PathExists(scratch.path()));
}

class ProcessFilterTest : public ::testing::Test {
 protected:
  ScratchFolder scratch{"procs"};
  StartedProcesses procs;
  int32_t Run(const std::string& utf8Relative) {
    std::string path = scratch / utf8Relative;
    if (!test::PlaceSleeper(path)) return -1;
    return procs.Start(path);
  }
};

TEST_F(ProcessFilterTest, FolderFilterEndsTheTreeButNotASibling) {
  int32_t inside = Run("tav\\KTSleep.exe");
  int32_t below = Run("tav\\sub\\Other.exe");
  int32_t sibling = Run("tav2\\KTSleep.exe");
  ASSERT_GT(inside, 0);
  ASSERT_GT(below, 0);
  ASSERT_GT(sibling, 0);

  // Found by name in any letter case, only within the folder.
  int32_t found = FindProcess("ktsleep.EXE", scratch / "TAV");
  EXPECT_EQ(found, inside);
  EXPECT_EQ(FindProcess("ktsleep.exe", scratch / "tav\\", static_cast<uint32_t>(inside)), -1);
  EXPECT_EQ(FindProcess("", ""), -1);
  EXPECT_FALSE(TerminateProcesses("", ""));

  // Without a trailing backslash the folder still gets exactly one.
  EXPECT_TRUE(TerminateProcesses("", scratch / "tav"));
  EXPECT_TRUE(procs.WaitEnded(inside));
  EXPECT_TRUE(procs.WaitEnded(below));
  EXPECT_TRUE(procs.IsRunning(sibling));
  EXPECT_FALSE(TerminateProcesses("", scratch / "tav"));  // nothing left to match
}

TEST_F(ProcessFilterTest, SparedNamesAreWholeNamesAndSparedIdSurvives) {
  int32_t longer = Run("f\\KTSleep.exe");
  int32_t spared = Run("f\\Sleep.exe");
  int32_t byId = Run("f\\Third.exe");
  ASSERT_GT(longer, 0);
  ASSERT_GT(spared, 0);
  ASSERT_GT(byId, 0);
  // Sparing "sleep.exe" spares that program only, not "ktsleep.exe".
  EXPECT_TRUE(TerminateProcesses("", scratch / "f", 0, static_cast<uint32_t>(byId), "x.exe,SLEEP.EXE"));
  EXPECT_TRUE(procs.WaitEnded(longer));
  EXPECT_TRUE(procs.IsRunning(spared));
  EXPECT_TRUE(procs.IsRunning(byId));
  // The caller's own process is spared by its id even when name and folder match.
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  EXPECT_FALSE(TerminateProcesses(FileNameOf(self), test::TestBinaryFolder(), 0, GetCurrentProcessId()));
}

TEST_F(ProcessFilterTest, MaximumCountStopsEarly) {
  int32_t a = Run("m\\A.exe");
  int32_t b = Run("m\\B.exe");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(TerminateProcesses("", scratch / "m", 1));
  Sleep(500);
  EXPECT_EQ(procs.IsRunning(a) + procs.IsRunning(b), 1);
}

TEST(StartProcess, HiddenStartAndFailures) {
  ScratchFolder scratch("start");
  ASSERT_TRUE(test::PlaceSleeper(scratch / "w\\Quick.exe"));
  PROCESS_INFORMATION pi{};
  // Hidden console program with a working folder given with its trailing backslash.
  int32_t id = StartProcess(scratch / "w\\Quick.exe", "\"" + (scratch / "w\\Quick.exe") + "\" 200", SW_HIDE, false,
                            scratch / "w\\", nullptr, &pi);
  ASSERT_GT(id, 0);
  EXPECT_EQ(static_cast<DWORD>(id), pi.dwProcessId);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  EXPECT_EQ(StartProcess(scratch / "missing.exe"), -1);
  EXPECT_EQ(StartProcess(), -1);
  EXPECT_FALSE(TerminateProcessById(-5));
}

// This installer is a 32-bit program; the platform's programs on a 64-bit
// server are 64-bit. The system's own 64-bit ping stands for one of them.
TEST(ProcessFilter, SixtyFourBitProgramsAreFoundByTheirFolder) {
  char windows[MAX_PATH] = {};
  ASSERT_GT(GetWindowsDirectoryA(windows, MAX_PATH), 0u);
  // "sysnative" is how a 32-bit program names the 64-bit system folder.
  const std::string native = EnsureTrailingBackslash(windows) + "sysnative\\ping.exe";
  if (!PathExists(native)) GTEST_SKIP() << "no 64-bit system on this machine";
  StartedProcesses procs;
  int32_t ping = procs.Start(native, "-n 60 127.0.0.1");
  ASSERT_GT(ping, 0);
  const std::string system = LowerAscii(EnsureTrailingBackslash(windows) + "system32\\");
  EXPECT_EQ(LowerAscii(ProcessFolder(static_cast<uint32_t>(ping))), system);
  EXPECT_TRUE(TerminateProcesses("ping.exe", system, 0, GetCurrentProcessId()));
  EXPECT_TRUE(procs.WaitEnded(ping));
}

}  // namespace
}  // namespace zir
