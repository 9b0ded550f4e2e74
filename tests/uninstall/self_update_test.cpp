// The self-update up to the restart, against the loopback test server
// (tests/server): each case publishes its own channel folder in the server's
// root and sets its faults over the server's control routes.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "curl_api.h"
#include "digest_service.h"
#include "engine/download/server_choice.h"
#include "engine/system/process_utils.h"
#include "engine/update/self_update.h"
#include "formats/installer_release.h"
#include "http_request.h"
#include "signature.h"
#include "text.h"
#include "uninstall_test_support.h"

namespace zir {
namespace {

using test::ScratchFolder;

constexpr char kOldInstaller[] = "the running installer, version 1";
constexpr char kNewInstaller[] = "the published installer, version 2";
// Build times: the running installer's, and a later one for what is published.
constexpr int64_t kRunningBuilt = 1766000000;
constexpr int64_t kLaterBuilt = kRunningBuilt + 86400;

class SelfUpdateCase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CurlGlobalInit()); }

  void SetUp() override {
    port_ = test::EnvironmentText("ZIR_HTTPS_PORT");
    // The server's root as a Linux path; Wine shows the Linux root as Z:.
    std::string root = test::EnvironmentText("ZIR_SERVER_ROOT");
    ASSERT_FALSE(port_.empty() || root.empty()) << "run through run-selfupdate-test.sh";
    for (char& c : root)
      if (c == '/') c = '\\';
    channel_ = std::string("c") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    published_ = "Z:" + root + "\\" + channel_ + "\\";
    CreateDirectoryA(StripTrailingBackslash(published_).c_str(), nullptr);
    program_ = folder_.path() + "ZIRadazev.exe";
    ASSERT_TRUE(WriteWholeFile(program_, kOldInstaller));
  }
  void TearDown() override { RemoveFolderTree(published_); }

  std::string Base() const { return "https://localhost:" + port_ + "/"; }
  SelfUpdateSettings Settings() const {
    SelfUpdateSettings s;
    s.baseUrl = Base();
    s.checkPath = channel_ + kUpdateCheckPath;
    s.installerPath = channel_ + kUpdateInstallerPath;
    s.programPath = program_;
    s.downloadFolder = folder_.path() + names::kUpdateFolder;
    s.runningBuildTime = kRunningBuilt;
    s.digests = &test::Digests();
    return s;
  }
  // The release record of `installer`, as zir-publish writes it.
  std::string Record(const std::string& installer, int64_t built = kLaterBuilt) {
    InstallerRelease release;
    release.md5 = LowerAscii(Md5(installer));
    release.sha256 = LowerAscii(Sha256OfBytes(installer));
    release.size = installer.size();
    release.builtAt = built;
    return FormatInstallerRelease(release);
  }
  void Publish(const std::string& answer, const std::string& installer) {
    ASSERT_TRUE(WriteWholeFile(published_ + "ZIRadazev.release", answer));
    if (!installer.empty()) {
      ASSERT_TRUE(WriteWholeFile(published_ + "ZIRadazev.exe", installer));
    }
  }
  void Fault(const char* file, const std::string& rule) {
    std::string path = "/" + channel_ + "/" + file;
    ASSERT_FALSE(HttpRequest(Base() + "_/fault?path=" + path + "&" + rule).empty());
  }
  int Requests(const char* file) {
    std::string path = "/" + channel_ + "/" + file;
    return std::atoi(HttpRequest(Base() + "_/count?path=" + path).c_str());
  }
  std::string Md5(const std::string& bytes) { return test::Digests().Md5OfBytes(bytes); }
  // Files in the folder besides the program (downloads and backups).
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    WIN32_FIND_DATAA fd{};
    UniqueFind find(FindFirstFileA((folder_.path() + "*").c_str(), &fd));
    if (!find.valid()) return names;
    do {
      std::string name = fd.cFileName;
      if (name != "." && name != ".." && name != "ZIRadazev.exe") names.push_back(name);
    } while (FindNextFileA(find.get(), &fd));
    return names;
  }

  ScratchFolder folder_{"selfupdate"};
  std::string port_, channel_, published_, program_;
};

TEST_F(SelfUpdateCase, NoAnswerIsAskedThreeTimesThenGoesOn) {
  // Nothing published: every check gets a 404.
  EXPECT_EQ(UpdateInstallerFile(Settings()), SelfUpdateResult::kNoAnswer);
  EXPECT_EQ(Requests("ZIRadazev.release"), 3);
  EXPECT_EQ(ReadWholeFile(program_), kOldInstaller);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(SelfUpdateCase, SameMd5InUpperCaseIsUpToDateAndTheOldBackupGoes) {
  ASSERT_TRUE(WriteWholeFile(program_ + ".bak", "left over from the last update"));
  // Upper case, padded, with line breaks.
  std::string record = Record(kOldInstaller);
  for (char& c : record) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (const char* name : {"SHA256 ", "SIZE ", "BUILT "}) record.replace(record.find(name), strlen(name), LowerAscii(name));
  Publish("  " + record + "\r\n", kNewInstaller);
  EXPECT_EQ(UpdateInstallerFile(Settings()), SelfUpdateResult::kUpToDate);
  EXPECT_EQ(Requests("ZIRadazev.release"), 1);
  EXPECT_EQ(Requests("ZIRadazev.exe"), 0);
  EXPECT_TRUE(Leftovers().empty()) << "the .bak stays";
}

// A dead server and a mirror whose installer is older than its digest file
// are passed over; the next server serves the installer the digest names.
TEST_F(SelfUpdateCase, DeadAndLaggingMirrorsArePassedOver) {
  Publish(Record(kNewInstaller), kNewInstaller);
  const std::string lagging = "Z:" + published_.substr(2, published_.size() - 3 - channel_.size()) + "behind\\" +
                              channel_ + "\\";
  ASSERT_TRUE(EnsureFolderFor(lagging));
  ASSERT_TRUE(WriteWholeFile(lagging + "ZIRadazev.release", Record(kNewInstaller)));
  ASSERT_TRUE(WriteWholeFile(lagging + "ZIRadazev.exe", kOldInstaller));
  SelfUpdateSettings s = Settings();
  s.baseUrl = "https://127.0.0.1:1/;" + Base() + "behind/;" + Base();  // nothing listens on port 1
  ServerChoice servers(s.baseUrl);
  s.servers = &servers;
  EXPECT_EQ(UpdateInstallerFile(s), SelfUpdateResult::kSwapped);
  EXPECT_EQ(ReadWholeFile(program_), kNewInstaller);
  EXPECT_EQ(std::atoi(HttpRequest(Base() + "_/count?path=/behind/" + channel_ + "/ZIRadazev.exe").c_str()), 1);
  EXPECT_EQ(Requests("ZIRadazev.exe"), 1);
  EXPECT_EQ(servers.Current(), Base());
  RemoveFolderTree(lagging);
}

// A mirror whose record is refused (an older signed build kept by a stale
// mirror, or no record at all) does not end the check: the next server is
// asked, and its installer taken.
TEST_F(SelfUpdateCase, ARefusedRecordOnAMirrorMovesTheCheckToTheNextServer) {
  struct Case {
    const char* name;
    std::string mirrorRecord;
  };
  const Case cases[] = {
      {"an older signed installer", Record(kOldInstaller + std::string(" of last year"), kRunningBuilt - 86400)},
      {"no release record", "this is no release record, only forty-odd characters"},
  };
  const std::string stale = "Z:" + published_.substr(2, published_.size() - 3 - channel_.size()) + "stale\\" +
                            channel_ + "\\";
  ASSERT_TRUE(EnsureFolderFor(stale));
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteWholeFile(program_, kOldInstaller));
    Publish(Record(kNewInstaller), kNewInstaller);
    ASSERT_TRUE(WriteWholeFile(stale + "ZIRadazev.release", c.mirrorRecord));
    ASSERT_TRUE(WriteWholeFile(stale + "ZIRadazev.exe", kOldInstaller + std::string(" of last year")));
    SelfUpdateSettings s = Settings();
    s.baseUrl = Base() + "stale/;" + Base();
    ServerChoice servers(s.baseUrl);
    s.servers = &servers;
    const int before = Requests("ZIRadazev.exe");
    EXPECT_EQ(UpdateInstallerFile(s), SelfUpdateResult::kSwapped) << c.name;
    EXPECT_EQ(ReadWholeFile(program_), kNewInstaller) << c.name;
    EXPECT_EQ(Requests("ZIRadazev.exe") - before, 1) << c.name;
    EXPECT_EQ(std::atoi(HttpRequest(Base() + "_/count?path=/stale/" + channel_ + "/ZIRadazev.exe").c_str()), 0)
        << c.name;
  }
  RemoveFolderTree(stale);
}

TEST_F(SelfUpdateCase, ShortAnswerIsAskedAgainAndNeverDownloads) {
  Publish("1234abcd", kNewInstaller);
  EXPECT_EQ(UpdateInstallerFile(Settings()), SelfUpdateResult::kNotARelease);
  EXPECT_EQ(Requests("ZIRadazev.release"), 3);
  EXPECT_EQ(Requests("ZIRadazev.exe"), 0);
  EXPECT_EQ(ReadWholeFile(program_), kOldInstaller);
}

TEST_F(SelfUpdateCase, AnswerThatCouldNameAnotherPathIsRefused) {
  Publish("..\\..\\windows\\system32\\evil-file-name-of-40-chars", kNewInstaller);
  EXPECT_EQ(UpdateInstallerFile(Settings()), SelfUpdateResult::kNotARelease);
  EXPECT_EQ(Requests("ZIRadazev.release"), 1);
  EXPECT_EQ(Requests("ZIRadazev.exe"), 0);
}

TEST_F(SelfUpdateCase, NewInstallerAfterTwoFailedChecksIsVerifiedAndSwapped) {
  Publish(Record(kNewInstaller), kNewInstaller);
  Fault("ZIRadazev.release", "status=503&count=2");
  // The download is slowed so the status window can be seen while it runs.
  Fault("ZIRadazev.exe", "delay=2&count=1");
  std::atomic<bool> done{false};
  RECT seen{};
  std::atomic<bool> statusShown{false};
  std::thread watcher([&] {
    while (!done) {
      if (HWND w = FindWindowA("ZIRadazevC", "ZIRadazevC"); w && IsWindowVisible(w)) {
        GetWindowRect(w, &seen);
        statusShown = true;
      }
      Sleep(50);
    }
  });
  SelfUpdateResult result = UpdateInstallerFile(Settings());
  done = true;
  watcher.join();

  EXPECT_EQ(result, SelfUpdateResult::kSwapped);
  EXPECT_TRUE(RestartFollows(result));
  EXPECT_EQ(Requests("ZIRadazev.release"), 3);
  EXPECT_EQ(ReadWholeFile(program_), kNewInstaller);
  EXPECT_EQ(ReadWholeFile(program_ + ".bak"), kOldInstaller);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"ZIRadazev.exe.bak"});
  EXPECT_TRUE(statusShown);
  EXPECT_EQ(seen.left, 50);
  EXPECT_EQ(seen.top, 50);
  EXPECT_EQ(seen.right - seen.left, 216);
  EXPECT_EQ(seen.bottom - seen.top, 48);
  EXPECT_EQ(FindWindowA("ZIRadazevC", "ZIRadazevC"), nullptr) << "the status window stays";
}

// A record whose digests or size are not the download's: each refused
// after one download, the download deleted, the running installer kept.
TEST_F(SelfUpdateCase, ADownloadThatIsNotTheRecordsIsDeletedAndGoesOn) {
  const std::string good = Record(kNewInstaller);
  auto line = [&](const char* name) {
    const size_t at = good.find(std::string("\n") + name + " ") + 1;
    return good.substr(at, good.find('\n', at) - at);
  };
  auto with = [&](const char* name, const std::string& value) {
    std::string record = good;
    const std::string old = line(name);
    return record.replace(record.find(old), old.size(), std::string(name) + " " + value);
  };
  struct Case {
    const char* name;
    std::string record;
  };
  const Case cases[] = {
      {"another MD5", LowerAscii(Md5("something else entirely")) + good.substr(32)},
      // The MD5 matches (as a collision would make it): SHA-256 refuses.
      {"another SHA-256", with("sha256", LowerAscii(Sha256OfBytes("something else entirely")))},
      {"a larger size", with("size", std::to_string(sizeof(kNewInstaller) + 10))},
  };
  for (const Case& c : cases) {
    Publish(c.record, kNewInstaller);
    const int before = Requests("ZIRadazev.exe");
    EXPECT_EQ(UpdateInstallerFile(Settings()), SelfUpdateResult::kVerifyFailed) << c.name;
    EXPECT_EQ(Requests("ZIRadazev.exe") - before, 1) << c.name;
    EXPECT_EQ(ReadWholeFile(program_), kOldInstaller) << c.name;
    EXPECT_TRUE(Leftovers().empty()) << c.name;
  }
}

// More bytes than the record's size: each attempt is cut, nothing is kept.
TEST_F(SelfUpdateCase, AnOversizeDownloadIsCut) {
  const std::string large(200000, 'z');
  std::string record = Record(large);
  record.replace(record.find("size 200000"), 11, "size 1000");
  Publish(record, large);
  EXPECT_EQ(UpdateInstallerFile(Settings()), SelfUpdateResult::kDownloadFailed);
  EXPECT_EQ(Requests("ZIRadazev.exe"), 3);
  EXPECT_EQ(ReadWholeFile(program_), kOldInstaller);
  EXPECT_TRUE(Leftovers().empty());
}

// The record's build time against the running installer's: an older one is
// refused before any download; the same time or a later one is taken.
TEST_F(SelfUpdateCase, AnOlderBuildIsRefused) {
  struct Case {
    const char* name;
    int64_t built;
    SelfUpdateResult result;
  };
  const Case cases[] = {
      {"a day older", kRunningBuilt - 86400, SelfUpdateResult::kOlderBuild},
      {"a second older", kRunningBuilt - 1, SelfUpdateResult::kOlderBuild},
      {"the same time", kRunningBuilt, SelfUpdateResult::kSwapped},
      {"later", kLaterBuilt, SelfUpdateResult::kSwapped},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteWholeFile(program_, kOldInstaller));
    Publish(Record(kNewInstaller, c.built), kNewInstaller);
    const int before = Requests("ZIRadazev.exe");
    EXPECT_EQ(UpdateInstallerFile(Settings()), c.result) << c.name;
    const bool swapped = c.result == SelfUpdateResult::kSwapped;
    EXPECT_EQ(Requests("ZIRadazev.exe") - before, swapped ? 1 : 0) << c.name;
    EXPECT_EQ(ReadWholeFile(program_), swapped ? kNewInstaller : kOldInstaller) << c.name;
  }
}

TEST_F(SelfUpdateCase, ThreeFailedDownloadsCarryOnWithTheRunningInstaller) {
  Publish(Record(kNewInstaller), kNewInstaller);
  // Every transfer breaks off after a few bytes of the body.
  Fault("ZIRadazev.exe", "drop=5");
  SelfUpdateResult result = UpdateInstallerFile(Settings());
  EXPECT_EQ(result, SelfUpdateResult::kDownloadFailed);
  // A restart would only check again, and with a start counter that cannot
  // be written (a read-only config.ini) it would loop for ever.
  EXPECT_FALSE(RestartFollows(result));
  EXPECT_EQ(Requests("ZIRadazev.exe"), 3);
  EXPECT_EQ(ReadWholeFile(program_), kOldInstaller);
  EXPECT_TRUE(Leftovers().empty()) << "a partial download stays behind";
}

TEST_F(SelfUpdateCase, AStalledDownloadIsGivenUpByItsSpeedNotItsLength) {
  // The installer is large for the café's uplink; what ends a transfer is
  // a speed below the floor over the whole window, never its total time.
  const std::string large(6000, 'z');
  Publish(Record(large), large);
  Fault("ZIRadazev.exe", "rate=400");
  SelfUpdateSettings s = Settings();
  s.lowSpeedBytesPerSecond = 1000;
  s.lowSpeedSeconds = 2;
  EXPECT_EQ(UpdateInstallerFile(s), SelfUpdateResult::kDownloadFailed);
  EXPECT_EQ(Requests("ZIRadazev.exe"), 3);
  EXPECT_EQ(ReadWholeFile(program_), kOldInstaller);

  // Above the floor the same transfer completes.
  Fault("ZIRadazev.exe", "rate=4000");
  s.lowSpeedBytesPerSecond = 1000;
  EXPECT_EQ(UpdateInstallerFile(s), SelfUpdateResult::kSwapped);
  EXPECT_EQ(ReadWholeFile(program_), large);
}

TEST_F(SelfUpdateCase, DebugModeAsksWithAFreshQuery) {
  Publish(Record(kOldInstaller), "");
  SelfUpdateSettings s = Settings();
  s.freshQuery = true;
  EXPECT_EQ(UpdateInstallerFile(s), SelfUpdateResult::kUpToDate);
  EXPECT_EQ(Requests("ZIRadazev.release"), 1);
}

// Each outcome has its own line in the log; a refused release record (no
// valid signature) is named as such.
TEST(SelfUpdateLog, EveryResultSaysWhatHappened) {
  const SelfUpdateResult results[] = {
      SelfUpdateResult::kNoAnswer,       SelfUpdateResult::kUpToDate,   SelfUpdateResult::kNotARelease,
      SelfUpdateResult::kSignatureRefused, SelfUpdateResult::kOlderBuild, SelfUpdateResult::kFolderRefused,
      SelfUpdateResult::kVerifyFailed,   SelfUpdateResult::kSwapFailed, SelfUpdateResult::kSwapped,
      SelfUpdateResult::kDownloadFailed,
  };
  std::set<std::string> lines;
  for (SelfUpdateResult r : results) {
    const std::string line = SelfUpdateResultText(r);
    EXPECT_NE(line, "unknown result") << static_cast<int>(r);
    EXPECT_TRUE(lines.insert(line).second) << line;
  }
  EXPECT_NE(std::string(SelfUpdateResultText(SelfUpdateResult::kSignatureRefused)).find("signature"), std::string::npos);
}

// The swap with a move that fails where the test says, and once for real: a
// download held open by another program cannot be moved.
TEST(SelfUpdateSwap, FailingMoveNeverLeavesTheInstallerWithoutItsFile) {
  ScratchFolder folder("swap");
  const std::string program = folder.path() + "ZIRadazev.exe";
  const std::string download = folder.path() + "0123456789abcdef0123456789abcdef.dat";
  const std::string backup = program + ".bak";
  struct Case {
    const char* name;
    int failingMove;  // 1: program to backup, 2: download into place, 0: none
    bool placed;
  };
  const Case cases[] = {{"both moves work", 0, true}, {"backup fails", 1, false}, {"placing fails", 2, false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteWholeFile(program, kOldInstaller));
    ASSERT_TRUE(WriteWholeFile(download, kNewInstaller));
    DeleteFileA(backup.c_str());
    int moves = 0;
    auto move = [&](const std::string& from, const std::string& to) {
      if (++moves == c.failingMove) return false;
      return MoveFileExA(from.c_str(), to.c_str(), 0) != FALSE;
    };
    EXPECT_EQ(SwapInstallerFile(program, download, backup, move), c.placed) << c.name;
    EXPECT_EQ(ReadWholeFile(program), c.placed ? kNewInstaller : kOldInstaller) << c.name;
    EXPECT_EQ(PathExists(backup), c.placed) << c.name;
    EXPECT_FALSE(PathExists(download)) << c.name;
  }

  ASSERT_TRUE(WriteWholeFile(program, kOldInstaller));
  ASSERT_TRUE(WriteWholeFile(download, kNewInstaller));
  DeleteFileA(backup.c_str());
  {
    UniqueHandle held(CreateFileA(download.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    EXPECT_FALSE(SwapInstallerFile(program, download, backup, nullptr));
    EXPECT_EQ(ReadWholeFile(program), kOldInstaller);
    EXPECT_FALSE(PathExists(backup));
  }
}

}  // namespace
}  // namespace zir
