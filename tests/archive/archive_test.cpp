// Extraction through the system side (DeployArchiver, ExtractArchive,
// ExtractProgress) and our 7-zip32.dll, under Wine, on archives that
// make-fixtures.sh made with 7zz next to this binary.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blobs.h"
#include "digest_service.h"
#include "engine/download/volume_handover.h"
#include "engine/extract/archive_extract.h"
#include "engine/install/install_context.h"
#include "handles.h"
#include "test_support.h"
#include "text.h"

namespace zir {
namespace {

// The bar, as ExtractProgress moves it.
std::vector<float> g_progressShown;
// Keeps each fraction in g_progressShown in the order reported. The list is global and outlives a
// test, so a test clears it before it starts a bar.
class BarRecorder : public SilentReporter {
 public:
  void Progress(float fraction) override { g_progressShown.push_back(fraction); }
};

using test::Digests;

// A run's context for deploying the archiver into `ownFolder`.
InstallContext DeployContext(const std::string& ownFolder) {
  InstallContext context = test::TestContext(ownFolder);
  test::AddCarriedImages(context);
  return context;
}

// A wchar_t on Windows is one UTF-16 unit, so the units can be copied one by one.
std::wstring W(const std::string& local) {
  std::u16string w = LocalToWide(local);
  return std::wstring(w.begin(), w.end());
}

std::string L(const std::wstring& wide) {
  return WideToLocal(std::u16string(wide.begin(), wide.end()));
}

// utf-8 literal to the local code page
std::string U(const char* utf8) { return Utf8ToLocal(utf8); }

// Empties the folder depth first, because RemoveDirectoryW only removes an empty one. Failures are
// ignored: for a path that does not exist the search finds nothing and the last call does nothing.
void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      // Following these two entries would recurse into the same folder or climb to its parent. The
      // continue still runs the FindNextFileW in the loop's condition.
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + name;
      // DeleteFileW fails on a read-only file, and OverwritesAnExistingTree makes one.
      SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(child);
      else DeleteFileW(child.c_str());
    } while (FindNextFileW(find, &found));
    // Closed before the removal below, since an open search keeps the folder in use.
    FindClose(find);
  }
  RemoveDirectoryW(path.c_str());
}

// Relative path -> contents ("<dir>" for folders), read with the wide API.
using Tree = std::map<std::wstring, std::string>;

// Adds everything below root to the tree. The root stays the same through the recursion while
// relative grows, so a nested file gets a key like a\b\numbers.txt. A folder that cannot be listed
// adds nothing.
void ReadTree(const std::wstring& root, const std::wstring& relative, Tree* tree) {
  WIN32_FIND_DATAW found;
  std::wstring folder = relative.empty() ? root : root + L"\\" + relative;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring rel = relative.empty() ? name : relative + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      (*tree)[rel] = "<dir>";
      ReadTree(root, rel, tree);
      continue;
    }
    std::string bytes;
    HANDLE file = CreateFileW((root + L"\\" + rel).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      char buffer[65536];
      DWORD got = 0;
      while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
      CloseHandle(file);
    } else {
      // A file that exists but cannot be opened stays in the tree under this marker, so a
      // comparison reports it as differing and not as missing.
      bytes = "<unreadable>";
    }
    (*tree)[rel] = bytes;
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

// ReadTree puts its own backslash after the root, so one at the end is removed first. A folder
// that does not exist gives an empty tree, which is why tests check the size of the trees they
// compare with.
Tree TreeOf(const std::string& root) {
  Tree tree;
  ReadTree(W(StripTrailingBackslash(root)), L"", &tree);
  return tree;
}

// Names in `a` and `b` that differ in presence or content.
std::vector<std::string> Differences(const Tree& a, const Tree& b) {
  // Callers pass the expected tree first: "missing" is then a name the extraction did not produce
  // and "extra" one it should not have left. An empty result means the trees are equal.
  std::vector<std::string> out;
  for (const auto& [name, bytes] : a) {
    auto it = b.find(name);
    if (it == b.end()) out.push_back("missing: " + L(name));
    else if (it->second != bytes) out.push_back("differs: " + L(name));
  }
  // The first loop has already compared the contents of shared names, so only names that b has
  // alone are left.
  for (const auto& [name, bytes] : b)
    if (!a.count(name)) out.push_back("extra: " + L(name));
  return out;
}

// Last-write time in 100 ns ticks, 0 when unknown.
double WriteTimeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(W(path).c_str(), GetFileExInfoStandard, &data)) return 0;
  // A present-day time is about 1.3e17 ticks, more than a double holds exactly, so it is rounded
  // to steps of 16 ticks. That is far below the 2e7 ticks, two seconds, by which the extraction
  // test lets times differ.
  return static_cast<double>((uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime);
}

bool Exists(const std::string& path) { return GetFileAttributesW(W(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Replaces a file that exists, but fails on a read-only one. A write that stores fewer bytes than
// given counts as a failure.
bool WriteWide(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
  CloseHandle(file);
  return ok;
}

bool WriteText(const std::string& path, const std::string& bytes) { return WriteWide(W(path), bytes); }

// Gives an empty string both for an empty file and for one that cannot be opened; where the
// difference matters a test uses Exists.
std::string ReadText(const std::string& path) {
  std::string bytes;
  HANDLE file = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

// A fresh folder per test under the Wine user's temp folder.
class Sandbox {
 public:
  // The process id keeps runs side by side apart and the tag keeps the tests of one run apart. A
  // process id can come round again, so a folder left under the same name is removed before the
  // new one is made.
  explicit Sandbox(const std::string& tag) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = L(temp) + "zir-archive-" + std::to_string(GetCurrentProcessId()) + "-" + tag + "\\";
    RemoveTree(W(StripTrailingBackslash(path_)));
    CreateDirectoryW(W(path_).c_str(), nullptr);
  }
  // Whatever holds a file in here open has to be declared after the sandbox: it is then destroyed
  // first, and the files can be deleted.
  ~Sandbox() { RemoveTree(W(StripTrailingBackslash(path_))); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Fixtures() { return ProcessFolder() + "fixtures\\"; }

class ArchiveTest : public ::testing::Test {
 protected:
  // The binding is global, so an earlier deployment, such as the one by ArchiveDeployTest, is used
  // again and only a run that starts without one deploys here.
  static void SetUpTestSuite() {
    if (!BoundArchiver().sevenZip) {
      // Static, so that the folder the library is deployed into stays until the process ends and
      // not just until this function returns.
      static Sandbox own("own");
      ASSERT_TRUE(DeployArchiver(DeployContext(own.path())));
    }
  }
};

TEST(ArchiveDeployTest, RewritesADifferentLibraryAndLeavesAnIdenticalOneUntouched) {
  const std::string_view carried = GetBlob(BlobId::Archiver).bytes();
  // With an empty blob the content check below would pass even for a missing file, because
  // ReadText returns an empty string for it.
  ASSERT_GT(carried.size(), 1000u);

  // Another version beside the installer is replaced before use.
  Sandbox other("other");
  const std::string dll = other.path() + "7-zip32.dll";
  ASSERT_TRUE(WriteText(dll, "MZ an older library"));
  EXPECT_TRUE(DeployArchiver(DeployContext(other.path())));
  EXPECT_EQ(ReadText(dll), std::string(carried));
  EXPECT_NE(BoundArchiver().sevenZip, nullptr);
  EXPECT_NE(BoundArchiver().setOwnerWindowEx, nullptr);
  EXPECT_NE(BoundArchiver().killOwnerWindowEx, nullptr);

  // An identical file is not written again: its time stays where we put it.
  Sandbox same("same");
  const std::string copy = same.path() + "7-zip32.dll";
  ASSERT_TRUE(WriteText(copy, std::string(carried)));
  // The low half comes first. A file written during the test would get the current time, so
  // finding both halves again proves that nothing wrote it.
  FILETIME old = {0x12345600, 0x01c00000};
  {
    // The right to write attributes is all SetFileTime needs. The handle shares nothing, so it has
    // to be closed before the deployment opens the file.
    HANDLE h = CreateFileW(W(copy).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetFileTime(h, nullptr, nullptr, &old);
    CloseHandle(h);
  }
  EXPECT_TRUE(DeployArchiver(DeployContext(same.path())));
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(W(copy).c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, old.dwLowDateTime);
  EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, old.dwHighDateTime);
  EXPECT_NE(BoundArchiver().sevenZip, nullptr);
}

// A stand-in for the library that records how it was called.
struct Recorded {
  std::vector<std::string> calls;
  std::string line;
  ArchiverProc callback = nullptr;
  HWND owner = nullptr;
};
// Global, because the fakes are plain functions called through pointers and have no object to
// record into.
Recorded g_recorded;

BOOL WINAPI FakeSetOwner(HWND owner, ArchiverProc callback) {
  g_recorded.calls.push_back("set");
  g_recorded.owner = owner;
  g_recorded.callback = callback;
  return TRUE;
}
int WINAPI FakeSevenZip(HWND owner, const char* line, char* output, DWORD size) {
  g_recorded.calls.push_back("run");
  g_recorded.line = line;
  // The buffer arrives full of spaces.
  EXPECT_EQ(size, kArchiverOutputSize);
  // Reads all of the announced size, so it also shows that the caller's buffer is really that
  // long.
  EXPECT_EQ(std::string(output, size), std::string(size, ' '));
  // The terminating zero ends the report; the spaces after it must not show up in the text the
  // caller gets.
  std::strcpy(output, "report text");
  // A value other than 0 is a failure, and this one is easy to recognise when it comes back as the
  // code of the result.
  return 7;
}
BOOL WINAPI FakeKillOwner(HWND owner) {
  g_recorded.calls.push_back("kill");
  return TRUE;
}
bool NoProgress(UINT, const ArchiverProgressInfo&) { return true; }

// Puts the fakes in place of the bound functions for as long as it lives and then restores what
// was there, so tests that need the real library can run before or after. Each new object also
// starts with an empty record.
class FakeLibrary {
 public:
  FakeLibrary() : saved_(BoundArchiver()) {
    g_recorded = Recorded();
    BoundArchiver() = ArchiverFunctions{FakeSetOwner, FakeSevenZip, FakeKillOwner};
  }
  ~FakeLibrary() { BoundArchiver() = saved_; }

 private:
  ArchiverFunctions saved_;
};

TEST(ArchiveCommandTest, BuildsTheLineFromTrimmedParts) {
  struct Case {
    std::string archive, folder, switches, line;
  };
  // Each part is trimmed before it is quoted, and a blank one disappears with its switch: a folder
  // of three spaces gives no -o at all. The switches come before the folder in the line.
  const std::vector<Case> cases = {
      {"D:\\c\\1_setup.7z.001", "C:\\tmp\\", "-hide -y -aoa", "x \"D:\\c\\1_setup.7z.001\" -hide -y -aoa -o\"C:\\tmp\\\""},
      {"  a.7z  ", "  out\\  ", "  -y  ", "x \"a.7z\" -y -o\"out\\\""},
      {"a.7z", "", "", "x \"a.7z\""},
      {"a.7z", "   ", "   ", "x \"a.7z\""},
      {"a.7z", "o\\", "", "x \"a.7z\" -o\"o\\\""},
      {U("D:\\中文\\包.7z"), U("D:\\目录\\"), "-hide", U("x \"D:\\中文\\包.7z\" -hide -o\"D:\\目录\\\"")},
  };
  for (const Case& c : cases) {
    FakeLibrary fake;
    std::string text;
    // No such window exists. The value is only handed through and compared, which shows that the
    // owner reaches the library unchanged.
    HWND owner = reinterpret_cast<HWND>(0x1234);
    Result r = ExtractArchive(owner, c.archive, c.folder, c.switches, &text, NoProgress);
    EXPECT_FALSE(r) << "the fake answers 7";
    EXPECT_EQ(r.code(), 7);
    EXPECT_EQ(g_recorded.line, c.line);
    // The owner is released even though the run failed with 7; without that the callback would
    // stay registered after the call.
    EXPECT_EQ(g_recorded.calls, (std::vector<std::string>{"set", "run", "kill"}));
    EXPECT_EQ(g_recorded.owner, owner);
    EXPECT_NE(g_recorded.callback, nullptr) << "an observer is called back";
    EXPECT_EQ(text, "report text");
  }
}

TEST(ArchiveCommandTest, AnArchivePathOfSpacesNeverReachesTheLibrary) {
  for (const std::string path : {"", " ", "      "}) {
    FakeLibrary fake;
    // The old text has to be gone after the refusal, so that a caller does not take it for a
    // report of this call.
    std::string text = "stale";
    EXPECT_FALSE(ExtractArchive(nullptr, path, "C:\\tmp\\", kArchiverSwitches, &text));
    EXPECT_TRUE(g_recorded.calls.empty());
    EXPECT_TRUE(text.empty());
  }
}

TEST(ArchiveProgressTest, TheBarFollowsTheFileBeingExtracted) {
  g_progressShown.clear();
  BarRecorder recorder;
  InstallContext run;
  run.reporter = &recorder;
  ExtractProgress bar(run);
  struct Notice {
    UINT state;
    uint32_t size, written;
  };
  // Two files: the bar follows the first; the second shows once its
  // percentage passes the one computed before it. A notice of another state
  // or of an empty file changes nothing.
  const std::vector<Notice> notices = {{0, 1000, 0},   {1, 1000, 250}, {1, 1000, 500}, {1, 0, 0},
                                       {1, 1000, 999}, {2, 1000, 1000}, {1, 200, 20},  {1, 200, 100},
                                       {1, 200, 200}};
  for (const Notice& n : notices) {
    ArchiverProgressInfo info{n.size, n.written};
    EXPECT_TRUE(bar(n.state, info));
  }
  // 250 of 1000 is 25 percent and 999 of 1000 is cut to 99. The second file starts at 20 of 200,
  // which is 10 and not above 99, so nothing is shown, but 10 becomes the value to pass. 100 of
  // 200 is 50, above 10, and shows again.
  EXPECT_EQ(g_progressShown, (std::vector<float>{0.25f, 0.5f, 0.99f, 0.5f, 1.0f}));
  EXPECT_EQ(bar.lastPercent(), 100);
}

// Each archive of the table holds src-tree.
TEST_F(ArchiveTest, ExtractsEveryMethodByteForByte) {
  const Tree expected = TreeOf(Fixtures() + "src-tree\\");
  // Without the fixtures both trees could be empty and would compare as equal.
  ASSERT_GT(expected.size(), 10u);
  for (const char* name : {"solid-lzma2.7z", "lzma-bcj.7z", "bcj2.7z", "ppmd.7z", "delta.7z", "arm64.7z",
                           "non-solid.7z", "volumes.7z.001"}) {
    // Made anew in each round and removed at its end, so no archive can pass on files that the one
    // before it left.
    Sandbox out("methods");
    std::string text;
    EXPECT_TRUE(ExtractArchive(nullptr, Fixtures() + name, out.path(), kArchiverSwitches, &text)) << name << text;
    EXPECT_EQ(Differences(expected, TreeOf(out.path())), std::vector<std::string>()) << name;
    EXPECT_NE(text.find("Everything is Ok"), std::string::npos) << text;
    // The stored modification time comes back with the file.
    EXPECT_NEAR(WriteTimeOf(out.path() + "a\\b\\numbers.txt"), WriteTimeOf(Fixtures() + "src-tree\\a\\b\\numbers.txt"),
                2e7)
        << name;
  }
}

TEST_F(ArchiveTest, ThreadedLzma2KeepsEveryByte) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const bool several = system.dwNumberOfProcessors > 2;
  struct Case {
    const char* name;
    bool threaded;  // every byte is there: blocks are decoded ahead, on several threads
  } cases[] = {{"big.7z", several}, {"big-bcj.7z", several}, {"big-one-block.7z", false}};
  for (const Case& c : cases) {
    Sandbox out("big");
    std::string text;
    ASSERT_TRUE(ExtractArchive(nullptr, Fixtures() + c.name, out.path(), kArchiverSwitches, &text)) << c.name << text;
    EXPECT_EQ(Differences(TreeOf(Fixtures() + "src-big\\"), TreeOf(out.path())), std::vector<std::string>()) << c.name;
    const size_t at = text.find("Decoding threads: ");
    ASSERT_NE(at, std::string::npos) << text;
    const int threads = std::atoi(text.c_str() + at + std::strlen("Decoding threads: "));
    // One unbroken block is the extracting thread's own.
    if (c.threaded) EXPECT_GT(threads, 2) << c.name << text;
    else EXPECT_LE(threads, 2) << c.name << text;
  }
}

// A process held to two processors decodes on two threads at most, however
// many the machine has.
TEST_F(ArchiveTest, DecodingThreadsFollowTheProcessorsAllowed) {
  DWORD_PTR mask = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &mask, &system));
  DWORD_PTR two = mask & (~mask + 1);  // the lowest processor allowed
  const DWORD_PTR rest = mask & ~two;
  two |= rest & (~rest + 1);            // and the next one
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), two));
  Sandbox out("two");
  std::string text;
  const bool ok = ExtractArchive(nullptr, Fixtures() + "big.7z", out.path(), kArchiverSwitches, &text).ok();
  SetProcessAffinityMask(GetCurrentProcess(), mask);
  ASSERT_TRUE(ok) << text;
  EXPECT_EQ(Differences(TreeOf(Fixtures() + "src-big\\"), TreeOf(out.path())), std::vector<std::string>());
  const size_t at = text.find("Decoding threads: ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_LE(std::atoi(text.c_str() + at + std::strlen("Decoding threads: ")), 2) << text;
}

TEST_F(ArchiveTest, ChineseArchiveAndFolderNames) {
  Sandbox out("cjk");
  // Only the sandbox exists at this point; the extraction has to create this folder itself. The
  // name is converted first because ExtractArchive takes paths in the local code page.
  const std::string folder = out.path() + U("解压目录\\");
  std::string text;
  ASSERT_TRUE(ExtractArchive(nullptr, Fixtures() + U("中文包.7z"), folder, kArchiverSwitches, &text)) << text;
  // The tree keeps the wide names, so a name that GBK cannot express is still compared exactly.
  Tree got = TreeOf(folder);
  EXPECT_EQ(Differences(TreeOf(Fixtures() + "src-tree\\"), got), std::vector<std::string>());
  EXPECT_EQ(got.count(W(U("中文目录\\说明.txt"))), 1u);
  EXPECT_EQ(got.count(L"\u4e2d\u6587\u76ee\u5f55\\\ud55c\uae00 \u00fc.txt"), 1u) << "a name outside GBK";
}

TEST_F(ArchiveTest, OverwritesAnExistingTree) {
  Sandbox out("overwrite");
  ASSERT_TRUE(ExtractArchive(nullptr, Fixtures() + "solid-lzma2.7z", out.path(), kArchiverSwitches));
  // Spoil every file, and make one read-only.
  Tree first = TreeOf(out.path());
  // The names come from the first extraction, so every file is spoiled, and one the second run
  // failed to rewrite would show as "differs".
  for (const auto& [name, bytes] : first) {
    if (bytes != "<dir>") {
      ASSERT_TRUE(WriteWide(W(out.path()) + name, "spoiled " + L(name)));
    }
  }
  const std::string locked = out.path() + "a\\b\\numbers.txt";
  // Set only after the spoiling, since WriteWide could not have opened a read-only file.
  SetFileAttributesW(W(locked).c_str(), FILE_ATTRIBUTE_READONLY);
  std::string text;
  // Another archive of the same tree, so the expected result is still src-tree.
  ASSERT_TRUE(ExtractArchive(nullptr, Fixtures() + "non-solid.7z", out.path(), kArchiverSwitches, &text)) << text;
  EXPECT_EQ(Differences(TreeOf(Fixtures() + "src-tree\\"), TreeOf(out.path())), std::vector<std::string>());
}

// Our library hashes every file as it writes it, in both of its ways of
// writing: a free name written directly (the first pass), a taken one
// written aside and renamed over it (the second).
TEST_F(ArchiveTest, EveryWrittenFileComesWithTheMd5OfItsBytes) {
  Sandbox out("digests");
  // The known MD5 of no bytes, written out so that empty files are checked against a constant and
  // not against the digest service.
  const std::string emptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
  // Both passes use one sandbox: the first finds every name free, the second finds each taken by
  // the first.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // New in each pass, so the count at the end covers the files of this pass only.
    WrittenFiles written;
    ASSERT_TRUE(ExtractArchive(nullptr, Fixtures() + "solid-lzma2.7z", out.path(), kArchiverSwitches, nullptr,
                               nullptr, &written));
    size_t files = 0;
    for (const auto& [name, bytes] : TreeOf(out.path())) {
      if (bytes == "<dir>") continue;
      ++files;
      std::string md5;
      ASSERT_TRUE(written.Md5Of(out.path() + L(name), md5)) << L(name);
      EXPECT_EQ(md5, bytes.empty() ? emptyMd5 : LowerAscii(Digests().Md5OfBytes(bytes))) << L(name);
    }
    EXPECT_GT(files, 5u);
    // Equal counts mean that nothing else was recorded, neither a folder nor the temporary name a
    // file was written under.
    EXPECT_EQ(written.size(), files);
  }
}

TEST_F(ArchiveTest, AFolderWhereAFileGoesFailsTheEntryAndStays) {
  Sandbox out("folder-in-the-way");
  // CreateDirectoryW makes one level at a time, so the parents come first. The last folder has the
  // name of a file in the archive.
  ASSERT_TRUE(CreateDirectoryW(W(out.path() + "a").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(W(out.path() + "a\\b").c_str(), nullptr));
  const std::string inTheWay = out.path() + "a\\b\\numbers.txt";
  ASSERT_TRUE(CreateDirectoryW(W(inTheWay).c_str(), nullptr));
  std::string text;
  EXPECT_FALSE(ExtractArchive(nullptr, Fixtures() + "non-solid.7z", out.path(), kArchiverSwitches, &text));
  EXPECT_NE(text.find("cannot write"), std::string::npos) << text;
  DWORD attributes = GetFileAttributesW(W(inTheWay).c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
  // The entry that failed must not leave its temporary file behind either.
  for (const auto& [name, bytes] : TreeOf(out.path()))
    EXPECT_EQ(L(name).find("7zpart"), std::string::npos) << L(name);
}

TEST_F(ArchiveTest, ARunOverAnEarlierOneLeavesOnlyTheArchivesFiles) {
  // Files are written elsewhere and renamed into place: nothing of that
  // shows once the call returns, neither after a fresh nor a repeated run.
  Sandbox out("twice");
  ASSERT_TRUE(ExtractArchive(nullptr, Fixtures() + "solid-lzma2.7z", out.path(), kArchiverSwitches));
  ASSERT_TRUE(ExtractArchive(nullptr, Fixtures() + "solid-lzma2.7z", out.path(), kArchiverSwitches));
  // A temporary file that was left behind would be listed here as "extra".
  EXPECT_EQ(Differences(TreeOf(Fixtures() + "src-tree\\"), TreeOf(out.path())), std::vector<std::string>());
}

// Progress notices as the library sends them.
struct Seen {
  UINT state;
  uint32_t size, written;
};
std::vector<Seen> g_seen;
// The number of notices to answer with true before stopping; negative never stops. It is global
// like g_seen, so a test that sets it has to put it back.
int g_stopAfter = -1;
bool RecordProgress(UINT state, const ArchiverProgressInfo& p) {
  g_seen.push_back({state, p.fileSize, p.writtenSize});
  // The notice is counted before the check: with 3, the first three are answered with true and the
  // fourth with false.
  return !(g_stopAfter >= 0 && static_cast<int>(g_seen.size()) > g_stopAfter);
}

TEST_F(ArchiveTest, ProgressCallbackSeesEachFileGrow) {
  Sandbox out("progress");
  g_seen.clear();
  g_stopAfter = -1;
  ASSERT_TRUE(ExtractArchive(nullptr, Fixtures() + "big.7z", out.path(), kArchiverSwitches, nullptr, RecordProgress));
  size_t inProcess = 0;
  for (size_t i = 1; i < g_seen.size(); ++i) {
    if (g_seen[i].state != kArchiverStateInProcess) continue;
    ++inProcess;
    EXPECT_LE(g_seen[i].written, g_seen[i].size);
    // Two neighbouring notices of the same size are taken as steps of one file, and there the
    // written size must grow. At a change of file it may fall back.
    if (g_seen[i - 1].state == kArchiverStateInProcess && g_seen[i - 1].size == g_seen[i].size) {
      EXPECT_GT(g_seen[i].written, g_seen[i - 1].written);
    }
  }
  EXPECT_GT(inProcess, 10u) << "a 24 MiB archive reports in steps";

  // Through ExtractProgress the page's bar climbs with each file and ends full.
  g_progressShown.clear();
  BarRecorder recorder;
  InstallContext run;
  run.reporter = &recorder;
  ExtractProgress bar(run);
  Sandbox again("progress-bar");
  // The reference keeps the library's notices on this bar object, so its last percentage is not
  // tracked in a copy.
  ASSERT_TRUE(ExtractArchive(nullptr, Fixtures() + "big.7z", again.path(), kArchiverSwitches, nullptr, std::ref(bar)));
  // Checked before the last element is read below, which an empty list does not have.
  ASSERT_GT(g_progressShown.size(), 2u);
  for (float f : g_progressShown) EXPECT_TRUE(f > 0.0f && f <= 1.0f) << f;
  EXPECT_EQ(g_progressShown.back(), 1.0f);
}

TEST_F(ArchiveTest, ACallbackAnswerOfZeroStopsWithoutLeftovers) {
  Sandbox out("abort");
  g_seen.clear();
  g_stopAfter = 3;
  EXPECT_FALSE(ExtractArchive(nullptr, Fixtures() + "big.7z", out.path(), kArchiverSwitches, nullptr, RecordProgress));
  // Put back for the tests that follow, which may record with the same function.
  g_stopAfter = -1;
  // Files finished before the stop may stay; only the temporary ones must be gone.
  for (const auto& [name, bytes] : TreeOf(out.path()))
    EXPECT_EQ(L(name).find(".7zpart"), std::string::npos) << L(name);
}

TEST_F(ArchiveTest, ClosingTheWindowStopsThePackagesExtraction) {
  Sandbox out("closing");
  CancelSignal closing;
  InstallContext run;
  run.closing = &closing;
  ExtractProgress bar(run);
  int notices = 0;
  const ExtractObserver watch = [&](UINT state, const ArchiverProgressInfo& info) {
    // Set before the same notice goes to the bar, so the bar already finds the window closing at
    // the third notice and its answer stops the library.
    if (++notices == 3) closing.Set();
    return bar(state, info);
  };
  EXPECT_FALSE(ExtractArchive(nullptr, Fixtures() + "big.7z", out.path(), kArchiverSwitches, nullptr, watch));
  // An exact count: one more would mean the library went on after it was told to stop.
  EXPECT_EQ(notices, 3) << "the library stops at the first notice after the close";
}

TEST_F(ArchiveTest, RefusesNamesThatLeaveTheFolder) {
  for (const char* name : {"climb", "climb-inner", "climb-backslash", "absolute", "absolute-backslash", "drive",
                           "drive-relative", "dots-and-spaces", "stream", "good-then-climb"}) {
    Sandbox box(std::string("hostile-") + name);
    // One level below the sandbox, so that an entry climbing out of it by one step would land in
    // the sandbox, where the checks below can see it.
    const std::string out = box.path() + "out\\";
    std::string text;
    EXPECT_FALSE(ExtractArchive(nullptr, Fixtures() + "hostile\\hostile-" + name + ".7z", out, kArchiverSwitches, &text))
        << name;
    EXPECT_NE(text.find("unsafe entry name"), std::string::npos) << name << ": " << text;
    // Nothing at all: not the escaped file, not the good one before it.
    Tree left = TreeOf(box.path());
    // The output folder itself may have been created, but it must be empty. For good-then-climb
    // this means the names are checked before the first file is written.
    EXPECT_TRUE(left.empty() || (left.size() == 1 && left.begin()->second == "<dir>")) << name;
    EXPECT_FALSE(Exists(box.path() + "escaped.txt"));
    EXPECT_FALSE(Exists("C:\\escaped.txt"));
    EXPECT_FALSE(Exists("\\escaped.txt"));
  }
  // The generator's harmless twin is accepted, so the refusals are about the names.
  Sandbox box("harmless");
  ASSERT_TRUE(ExtractArchive(nullptr, Fixtures() + "hostile\\hostile-harmless.7z", box.path(), kArchiverSwitches));
  EXPECT_EQ(ReadText(box.path() + "sub\\other.txt"), "other");
}

TEST_F(ArchiveTest, DeviceNamesFailTheirEntriesAndTheRestIsWritten) {
  // Written as given, "com1.txt" or "aux\\x.txt" opens the port, which may
  // wait for its other end forever; "trail." would become "trail".
  Sandbox out("devices");
  std::string text;
  EXPECT_FALSE(ExtractArchive(nullptr, Fixtures() + "devices.7z", out.path(), kArchiverSwitches, &text));
  // The line end belongs to the text searched for: without it the line of "aux/x.txt" would also
  // satisfy the search for "aux". The report shows the names as the archive stores them, with a
  // forward slash.
  for (const char* name : {"com1.txt", "aux", "aux/x.txt", "CON", "Nul.tar.gz", "lpt9 .log", "prn..", "trail.", "space "})
    EXPECT_NE(text.find(std::string("unsafe entry name: ") + name + "\r\n"), std::string::npos) << name << ": " << text;
  // Refused names are not simply skipped in silence: the call fails as a whole, yet the remaining
  // entries are all there and nothing was written under a changed name.
  EXPECT_EQ(Differences(TreeOf(Fixtures() + "src-devices-kept\\"), TreeOf(out.path())), std::vector<std::string>());
}

TEST_F(ArchiveTest, DamagedArchivesFailAndLeaveNoHalfFiles) {
  struct Case {
    const char* archive;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"crc-flip.7z", "CRC error"},
      {"truncated\\volumes.7z.001", "unexpected end"},
      {"missing\\volumes.7z.001", "missing volume"},
  };
  for (const Case& c : cases) {
    Sandbox out("damaged");
    std::string text;
    EXPECT_FALSE(ExtractArchive(nullptr, Fixtures() + c.archive, out.path(), kArchiverSwitches, &text)) << c.archive;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.archive << ": " << text;
    // What exists is whole: every file matches its source; no temporaries.
    Tree source = TreeOf(Fixtures() + (std::string(c.archive) == "crc-flip.7z" ? "src-crc\\" : "src-tree\\"));
    // Only what was written is looked up in the source, not the reverse, because a damaged archive
    // may leave out files.
    for (const auto& [name, bytes] : TreeOf(out.path())) {
      EXPECT_EQ(L(name).find(".7zpart"), std::string::npos) << L(name);
      auto it = source.find(name);
      // Has to end the test when the name is unknown, since the next line reads through the
      // iterator.
      ASSERT_NE(it, source.end()) << L(name);
      EXPECT_EQ(it->second, bytes) << c.archive << ": " << L(name);
    }
  }
  // The damaged second file of crc-flip never appears under its name.
  Sandbox out("crc");
  EXPECT_FALSE(ExtractArchive(nullptr, Fixtures() + "crc-flip.7z", out.path(), kArchiverSwitches));
  EXPECT_FALSE(Exists(out.path() + "second.txt"));
}

TEST_F(ArchiveTest, AVolumeSetEndsBeforeItsFirstMissingNumber) {
  // volume(folder, n): volume n of the set in that folder.
  Sandbox box("volume-set");
  auto volume = [](const std::string& folder, int n) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%03d", n);
    return folder + "volumes.7z" + suffix;
  };
  int made = 0;
  while (Exists(volume(Fixtures(), made + 1))) ++made;
  // With three or more, at least two volumes lie behind the gap made below.
  ASSERT_GE(made, 3);

  // The volumes after a gap are never read, even when they would fit: here
  // every volume from the second on sits one number too far.
  const std::string shifted = box.path() + "shifted\\";
  ASSERT_TRUE(CreateDirectoryW(W(shifted).c_str(), nullptr));
  ASSERT_TRUE(CopyFileW(W(volume(Fixtures(), 1)).c_str(), W(volume(shifted, 1)).c_str(), FALSE));
  // With three volumes the folder then holds 001, 003 and 004. The data is complete, only the
  // number 002 is absent, and the report has to name that one.
  for (int n = 2; n <= made; ++n)
    ASSERT_TRUE(CopyFileW(W(volume(Fixtures(), n)).c_str(), W(volume(shifted, n + 1)).c_str(), FALSE));
  std::string text;
  EXPECT_FALSE(ExtractArchive(nullptr, volume(shifted, 1), box.path() + "out-shifted\\", kArchiverSwitches, &text));
  EXPECT_NE(text.find("missing volume: " + volume(shifted, 2)), std::string::npos) << text;

  // An empty volume after the last one adds nothing: the caller may put one
  // in place of a leftover it did not verify, so that nothing unverified is
  // read.
  const std::string complete = box.path() + "complete\\";
  ASSERT_TRUE(CreateDirectoryW(W(complete).c_str(), nullptr));
  for (int n = 1; n <= made; ++n)
    ASSERT_TRUE(CopyFileW(W(volume(Fixtures(), n)).c_str(), W(volume(complete, n)).c_str(), FALSE));
  // Held for reading and shared only for reading: the archiver opens it too,
  // nobody can write to it.
  UniqueHandle placeholder(CreateFileW(W(volume(complete, made + 1)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  // The handle stays open during the extraction. CREATE_NEW made the file with no bytes, so the
  // set is as long as without it.
  ASSERT_TRUE(placeholder.valid());
  const std::string out = box.path() + "out-complete\\";
  ASSERT_TRUE(ExtractArchive(nullptr, volume(complete, 1), out, kArchiverSwitches, &text)) << text;
  EXPECT_EQ(Differences(TreeOf(Fixtures() + "src-tree\\"), TreeOf(out)), std::vector<std::string>());
}

// The volumes of a set as a download hands them over: the archiver asks for
// each one (from any of its threads) and waits there until this test's
// thread has put it in place, or answers "stop" for `stopAt`. SizeOf
// announces `skewed`'s size one byte long.
class HandedVolumes : public VolumeSource {
 public:
  // The semaphore starts at zero and counts the asks NextAsk has not taken yet. The volume numbers
  // start at 1, while the events are stored from index 0.
  HandedVolumes(const std::string& from, const std::string& to, unsigned count, unsigned stopAt, unsigned skewed)
      : from_(from), to_(to), count_(count), stopAt_(stopAt), skewed_(skewed),
        asked_(CreateSemaphoreW(nullptr, 0, 1 << 20, nullptr)) {
    // Manual reset, so a volume once handed over stays so, for every thread that asks for it later
    // and for Handed.
    for (unsigned n = 0; n < count; ++n) handed_.emplace_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  }
  // Measured in the source folder, because the copy does not exist when the archiver asks for the
  // size.
  bool SizeOf(unsigned number, uint64_t& size) const override {
    if (number == 0 || number > count_) return false;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(W(Name(from_, number)).c_str(), GetFileExInfoStandard, &data)) return false;
    size = (uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow) + (number == skewed_ ? 1 : 0);
    return true;
  }
  bool WaitFor(unsigned number) override {
    if (number == 0 || number > count_) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      asks_.push_back(number);
    }
    // Released after the number is in the list, so whoever is woken finds it there. The lock is
    // already gone by then; held through the wait below it would block NextAsk and nothing would
    // ever be handed over.
    ReleaseSemaphore(asked_.get(), 1, nullptr);
    WaitForSingleObject(handed_[number - 1].get(), INFINITE);
    return number != stopAt_;
  }

  // The test's side: the next volume asked for, waiting for an ask or for
  // `done`; 0 once `done` is set and every ask is answered.
  unsigned NextAsk(HANDLE done) {
    // The ask stands first because the wait reports the lowest signalled index: when both are
    // signalled, the open asks are still taken before the end is noticed.
    const HANDLE both[] = {asked_.get(), done};
    const DWORD woke = WaitForMultipleObjects(2, both, FALSE, kGuardMs);
    EXPECT_NE(woke, WAIT_TIMEOUT) << "the archiver neither asked nor ended";
    if (woke != WAIT_OBJECT_0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // One semaphore count was used up for exactly one entry, so the index lies within the list and
    // the asks are taken in the order they came.
    return asks_[answered_++];
  }
  // Puts volume `number` in place (not for a stop) and lets the archiver go on.
  void HandOver(unsigned number) {
    // The copy is complete before the event is set, since the archiver opens the file as soon as
    // it wakes. For a stop nothing is copied, but the event is still set so that the waiting
    // thread can return false.
    if (number != stopAt_) EXPECT_TRUE(CopyFileW(W(Name(from_, number)).c_str(), W(Name(to_, number)).c_str(), TRUE));
    SetEvent(handed_[number - 1].get());
  }
  // Looks without waiting and does not reset the event.
  bool Handed(unsigned number) const { return WaitForSingleObject(handed_[number - 1].get(), 0) == WAIT_OBJECT_0; }
  static std::string Name(const std::string& folder, unsigned number) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%03u", number);
    return folder + "stream.7z" + suffix;
  }

 private:
  // Only a hung extraction waits this long.
  static constexpr DWORD kGuardMs = 60000;
  const std::string from_, to_;
  const unsigned count_, stopAt_, skewed_;
  UniqueHandle asked_;
  std::vector<UniqueHandle> handed_;
  std::mutex mutex_;
  std::vector<unsigned> asks_;
  size_t answered_ = 0;
};

TEST_F(ArchiveTest, AVolumeSetStillArrivingIsReadVolumeByVolumeAsEachIsHandedOver) {
  unsigned count = 0;
  while (Exists(HandedVolumes::Name(Fixtures(), count + 1))) ++count;
  // Six or more put the stop at count / 2 + 1 truly in the middle: with 6 it is volume 4.
  ASSERT_GE(count, 6u);
  std::vector<uint64_t> sizes;
  for (unsigned n = 1; n <= count; ++n) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(W(HandedVolumes::Name(Fixtures(), n)).c_str(), GetFileExInfoStandard, &data));
    sizes.push_back(data.nFileSizeLow);
  }
  // The first 32 bytes of a 7z archive are its start header, which tells where the header at the
  // end lies. The order follows from that and the sizes, and holds indexes from 0.
  const std::vector<size_t> order = VolumeFetchOrder(ReadText(HandedVolumes::Name(Fixtures(), 1)).substr(0, 32), sizes);
  const Tree source = TreeOf(Fixtures() + "src-stream\\");
  struct Case {
    const char* name;
    unsigned stopAt;  // 0: none
    unsigned skewed;  // 0: every size as it is
  } cases[] = {
      {"every volume handed over", 0, 0},
      {"the download stops at a middle volume", count / 2 + 1, 0},
      {"a volume of another size than announced", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box(std::string("arriving-") + std::to_string(c.stopAt) + "-" + std::to_string(c.skewed));
    const std::string out = box.path() + "out\\";
    HandedVolumes volumes(Fixtures(), box.path(), count, c.stopAt, c.skewed);
    // Atomic, because the observer counts on the archiver's side while this thread reads the count
    // in the loop.
    std::atomic<int> filesDone{0};
    const ExtractObserver observer = [&filesDone](UINT state, const ArchiverProgressInfo&) {
      if (state == kArchiverStateEnd) ++filesDone;
      return true;
    };
    // Manual reset, so that it stays set for every NextAsk and for the check inside the loop.
    UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Result extracted;
    // Nothing of the set is there yet: the archiver opens each volume only
    // once it is handed over.
    std::thread extraction([&] {
      extracted = ExtractArchive(nullptr, HandedVolumes::Name(box.path(), 1), out, kArchiverSwitches, nullptr,
                                 observer, nullptr, &volumes);
      // Set last, after the result is stored. The result itself is read only after the join.
      SetEvent(done.get());
    });
    std::vector<unsigned> asked;
    int doneAtLast = -1;
    for (unsigned number = volumes.NextAsk(done.get()); number != 0; number = volumes.NextAsk(done.get())) {
      // More than one thread may ask for the same volume. A repeated ask finds the event set and
      // does not wait, so it is left out of the order.
      if (volumes.Handed(number)) continue;
      asked.push_back(number);
      EXPECT_EQ(WaitForSingleObject(done.get(), 0), WAIT_TIMEOUT) << "the archiver ended while waiting";
      // Taken at the first ask for the last outstanding volume, before it is handed over: files
      // already ended here were written from a part of the set.
      if (asked.size() == count) doneAtLast = filesDone.load();
      volumes.HandOver(number);
    }
    extraction.join();
    for (const auto& [name, bytes] : TreeOf(out)) {
      EXPECT_EQ(L(name).find(".7zpart"), std::string::npos) << L(name);
      const auto original = source.find(name);
      // After a stop or a wrong size some files may be absent, but each one present has to match
      // its source in full.
      EXPECT_TRUE(original != source.end() && original->second == bytes) << "half or foreign: " << L(name);
    }
    if (c.stopAt == 0 && c.skewed == 0) {
      ASSERT_TRUE(extracted) << extracted.Describe();
      EXPECT_EQ(Differences(source, TreeOf(out)), std::vector<std::string>());
      // The order the archiver needs the volumes in is the fetch order.
      std::vector<size_t> askedOrder;
      // The asks are numbered from 1, the fetch order from 0.
      for (unsigned number : asked) askedOrder.push_back(number - 1);
      EXPECT_EQ(askedOrder, order);
      EXPECT_GT(doneAtLast, 0) << "nothing was written before the last volume arrived";
    } else {
      EXPECT_FALSE(extracted);
      if (c.stopAt != 0) EXPECT_EQ(extracted.code(), kArchiverStopped);
      if (c.stopAt != 0) EXPECT_EQ(asked.back(), c.stopAt) << "no volume is asked for after a stop";
    }
  }
}

TEST(ArchiveCommandTest, ALibraryThatCannotWaitIsNotGivenASetStillArriving) {
  FakeLibrary fake;
  // Two announced volumes of 100 bytes. FakeLibrary binds only the set, run and kill functions, so
  // there is no way to make it wait, and the call has to fail before any of them is used.
  VolumeHandover volumes({100, 100});
  EXPECT_FALSE(ExtractArchive(nullptr, "a.7z.001", "out\\", kArchiverSwitches, nullptr, nullptr, nullptr, &volumes));
  EXPECT_TRUE(g_recorded.calls.empty());
}

TEST_F(ArchiveTest, TheReportNeverPassesTheBufferSize) {
  ASSERT_NE(BoundArchiver().sevenZip, nullptr);
  Sandbox out("report");
  // Written out by hand, since this test calls the library directly and not through
  // ExtractArchive.
  const std::string line = "x \"" + Fixtures() + "solid-lzma2.7z\" -hide -y -aoa -o\"" + out.path() + "\"";
  char buffer[64];
  std::memset(buffer, '#', sizeof buffer);
  // Only 16 of the 64 bytes are announced: the report is cut to 15 characters and a zero, and the
  // other 48 keep their filling. A cut report does not make the extraction fail.
  EXPECT_EQ(BoundArchiver().sevenZip(nullptr, line.c_str(), buffer, 16), 0);
  EXPECT_EQ(buffer[15], '\0');
  EXPECT_EQ(std::strlen(buffer), 15u);
  EXPECT_EQ(std::string(buffer + 16, sizeof buffer - 16), std::string(sizeof buffer - 16, '#'));
  // A line we do not perform fails with a reason.
  EXPECT_NE(BoundArchiver().sevenZip(nullptr, "a \"x.7z\" file.txt", buffer, sizeof buffer), 0);
  EXPECT_NE(std::string(buffer).find("ERROR"), std::string::npos) << buffer;
}

TEST_F(ArchiveTest, AMissingArchiveFailsWithAReport) {
  Sandbox out("none");
  std::string text;
  EXPECT_FALSE(ExtractArchive(nullptr, Fixtures() + "no-such.7z", out.path(), kArchiverSwitches, &text));
  // The text is filled on failure too, so the caller can show why nothing was extracted.
  EXPECT_NE(text.find("cannot open"), std::string::npos) << text;
}

}  // namespace
}  // namespace zir
