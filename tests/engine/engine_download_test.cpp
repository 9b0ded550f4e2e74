// Package list and volume downloads against the loopback test server: the
// three attempts, the local override, the cache, faults mid-transfer and
// volumes that arrive but do not match the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <mutex>

#include "curl_api.h"
#include "digest_service.h"
#include "engine/download/package_download.h"
#include "engine/download/resumable_fetch.h"
#include "engine/download/server_choice.h"
#include "engine/download/volume_download.h"
#include "engine/download/volume_handover.h"
#include "engine/install/install_context.h"
#include "engine/system/process_utils.h"
#include "engine_test_support.h"
#include "formats/release_stamp.h"
#include "http_request.h"
#include "text.h"

namespace zir {
namespace {

using test::ScratchFolder;
using test::ServerBase;
using test::Www;

using test::Digests;

int RequestCount(const std::string& path) {
  return std::atoi(HttpRequest(ServerBase() + "_/count?path=" + path).c_str());
}

long long BytesSent(const std::string& path) {
  return std::atoll(HttpRequest(ServerBase() + "_/sent?path=" + path).c_str());
}

void SetFault(const std::string& path, const std::string& rule) {
  HttpRequest(ServerBase() + "_/fault?path=" + path + "&" + rule);
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(CurlGlobalInit()); }
  void SetUp() override {
    static int next = 0;
    channel = "c" + std::to_string(next++);  // every test its own server folder
    ctx = test::TestContext(scratch.path());
    InstallContext& s = ctx;
    s.channel = channel;
    s.closing = &closing;
    closing.Reset();
    RemoveFolderTree(ctx.CacheFolder());
    DeleteFileA((s.ownFolder + "setup.update").c_str());
    EnsureFolderFor(Www(channel + "/"));
  }

  void Serve(const std::string& name, const std::string& bytes) { ASSERT_TRUE(WriteWholeFile(Www(channel + "/" + name), bytes)); }
  std::string Md5(const std::string& bytes) { return LowerAscii(Digests().Md5OfBytes(bytes)); }
  // A list for the given volume contents (suffixes 001, 002, ...).
  std::string ListFor(const std::vector<std::string>& volumes, const std::string& time = "20261221") {
    std::string text = "{\"time\":\"" + time + "\",\"7z\":{";
    for (size_t i = 0; i < volumes.size(); ++i) {
      char suffix[8];
      snprintf(suffix, sizeof suffix, "%03u", static_cast<unsigned>(i + 1));
      if (i) text += ",";
      text += "\"" + std::string(suffix) + "\":{\"md5\":\"" + Md5(volumes[i]) + "\",\"size\":" +
              std::to_string(volumes[i].size()) + "}";
    }
    return text + "}}";
  }
  std::string Path(const std::string& name) const { return "/" + channel + "/" + name; }

  ScratchFolder scratch{"download"};
  std::string channel;
  CancelSignal closing;
  InstallContext ctx;
};

TEST_F(DownloadTest, TimeStampsAndUrls) {
  std::string t = TimeStampText();
  EXPECT_EQ(t.size(), 13u) << t;
  EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(TimeStampText(true), t.substr(0, 10));

  EXPECT_EQ(ServerUrl(ctx, "/setup.update"), ServerBase() + channel + "/setup.update");
  ctx.debugMode = true;
  std::string url = ServerUrl(ctx, "/setup.update");
  const std::string prefix = ServerBase() + channel + "/setup.update?t=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  EXPECT_EQ(url.size(), prefix.size() + 13);
  ctx.debugMode = false;
}

TEST_F(DownloadTest, ListFromServerAndFromTheLocalOverride) {
  Serve("setup.update", ListFor({"a", "b"}));
  PackageList list;
  ASSERT_TRUE(FetchPackageList(ctx, list));
  EXPECT_EQ(list.time, "20261221");
  ASSERT_EQ(list.volumes.size(), 2u);
  EXPECT_EQ(list.volumes[1].suffix, "002");
  EXPECT_EQ(list.volumes[1].md5, Md5("b"));
  EXPECT_EQ(list.volumes[1].size, 1u);
  EXPECT_EQ(RequestCount(Path("setup.update")), 1);

  // A list beside the installer wins; the server is not asked.
  WriteWholeFile(ctx.ownFolder + "setup.update", ListFor({"x", "y", "z"}, "local"));
  ASSERT_TRUE(FetchPackageList(ctx, list));
  EXPECT_EQ(list.time, "local");
  EXPECT_EQ(list.volumes.size(), 3u);
  EXPECT_EQ(RequestCount(Path("setup.update")), 1);
}

TEST_F(DownloadTest, ListFailures) {
  struct Case {
    const char* name;
    std::string served;   // empty: not served at all (404)
    int expectedRequests;
  } cases[] = {
      {"missing: three requests", "", 3},
      {"unparsable: parsed again, not requested again", "{\"time\":\"1\",\"7z\":{", 1},
      {"no volume: a list failure", "{\"time\":\"1\",\"7z\":{}}", 1},
      {"stamp that climbs out of the cache", ListFor({"a"}, "..\\\\..\\\\x"), 1},
      {"stamp with a drive", ListFor({"a"}, "C:x"), 1},
  };
  for (const Case& c : cases) {
    SetUp();  // a fresh server folder per case
    if (!c.served.empty()) Serve("setup.update", c.served);
    PackageList list;
    EXPECT_FALSE(FetchPackageList(ctx, list)) << c.name;
    EXPECT_EQ(RequestCount(Path("setup.update")), c.expectedRequests) << c.name;
  }
}

TEST_F(DownloadTest, ClosingEndsTheListFetchWithoutFurtherRequests) {
  // The list is not served: every attempt fails. Once the window closes,
  // no further attempt is made and no pause is waited out.
  int shown = 0;
  struct CloseOnFirstNote : SilentReporter {
    CancelSignal* closing;
    int* notes;
    void Note(std::string_view) override {
      ++*notes;
      closing->Set();
    }
  } closer;
  closer.closing = &closing;
  closer.notes = &shown;
  ctx.reporter = &closer;
  PackageList list;
  EXPECT_FALSE(FetchPackageList(ctx, list));
  // The first note (the failed exchange itself) closes the window; what
  // else the attempt notes does not matter, only that no request follows.
  EXPECT_EQ(RequestCount(Path("setup.update")), 1);
  EXPECT_GE(shown, 1);
  ctx.reporter = nullptr;
}

TEST_F(DownloadTest, CachedVolumesAreReusedAndBadOnesFetchedAgain) {
  const std::string one = "first volume", two = "second volume", three = "third volume";
  PackageList list;
  ASSERT_TRUE(ParsePackageList(ListFor({one, two, three}), list));
  Serve("20261221_setup.7z.001", one);
  Serve("20261221_setup.7z.002", two);
  Serve("20261221_setup.7z.003", three);
  EnsureFolderFor(ctx.CacheFolder());
  WriteWholeFile(VolumePath(ctx, list, "001"), one);          // good copy
  WriteWholeFile(VolumePath(ctx, list, "002"), "corrupted");  // same name, wrong content
  std::vector<int32_t> seen;
  ASSERT_TRUE(FetchVolumes(ctx, list, [&](int32_t i, int32_t n) {
    EXPECT_EQ(n, 3);
    seen.push_back(i);
  }));
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2, 3}));  // volumes finished, before and after each
  EXPECT_EQ(RequestCount(Path("20261221_setup.7z.001")), 0);
  EXPECT_EQ(RequestCount(Path("20261221_setup.7z.002")), 1);
  EXPECT_EQ(ReadWholeFile(VolumePath(ctx, list, "002")), two);
  EXPECT_EQ(ReadWholeFile(VolumePath(ctx, list, "003")), three);
}

TEST_F(DownloadTest, VolumeFaults) {
  const std::string body(200000, 'v');
  struct Case {
    const char* name;
    std::string rule;     // fault rule for the first volume
    std::string served;   // what the server holds
    bool ok;
    int requests;
  } cases[] = {
      {"dropped mid-transfer once, then served", "drop=1000&count=1", body, true, 2},
      {"always failing", "status=500", body, false, 3},
      {"arrives but does not match the list", "", body + "tampered", false, 3},
  };
  for (const Case& c : cases) {
    SetUp();
    ctx.volumeJobs = 1;  // one after the other: a failure leaves the rest untried
    PackageList list;
    ASSERT_TRUE(ParsePackageList(ListFor({body, "second"}), list));
    Serve("20261221_setup.7z.001", c.served);
    Serve("20261221_setup.7z.002", "second");
    if (!c.rule.empty()) SetFault(Path("20261221_setup.7z.001"), c.rule);
    EXPECT_EQ(FetchVolumes(ctx, list, nullptr).ok(), c.ok) << c.name;
    EXPECT_EQ(RequestCount(Path("20261221_setup.7z.001")), c.requests) << c.name;
    // A failed volume stops the fetch: later volumes are not tried.
    EXPECT_EQ(RequestCount(Path("20261221_setup.7z.002")), c.ok ? 1 : 0) << c.name;
  }
}

// Nothing listens on port 1 of the loopback: a request there fails at once.
constexpr char kDeadServer[] = "https://127.0.0.1:1/";

// Which server a run says serves, in order.
struct ServingRecorder : SilentReporter {
  void Serving(std::string_view server) override {
    std::lock_guard<std::mutex> lock(mutex);
    serving.emplace_back(server);
  }
  std::mutex mutex;
  std::vector<std::string> serving;
};

TEST(ServerChoiceTest, ServersAreAskedInOrderAndAFailedOneIsSkipped) {
  struct Split {
    const char* text;
    std::vector<std::string> bases;
  } splits[] = {
      {"https://a", {"https://a/"}},
      {" https://a/ ;https://b/m ;;", {"https://a/", "https://b/m/"}},
      {"", {}},
      {" ; ", {}},
  };
  for (const Split& c : splits) EXPECT_EQ(SplitServers(c.text), c.bases) << c.text;

  ServerChoice choice("https://a/;https://b/;https://c/");
  EXPECT_EQ(choice.Current(), "https://a/");
  EXPECT_EQ(choice.FirstAnswerFrom("https://a/r/setup.update"), "https://a/");
  EXPECT_EQ(choice.FirstAnswerFrom("https://a/r/x"), "");  // told once
  EXPECT_TRUE(choice.Failed("https://a/"));
  EXPECT_EQ(choice.Current(), "https://b/");
  // A request to a that another thread started earlier fails late: b is
  // asked, not skipped with it.
  EXPECT_TRUE(choice.Failed("https://a/"));
  EXPECT_EQ(choice.Current(), "https://b/");
  EXPECT_EQ(choice.FirstAnswerFrom("https://a/r/x"), "");  // a no longer serves
  EXPECT_TRUE(choice.Failed("https://b/"));
  EXPECT_FALSE(choice.Failed("https://c/"));  // the last one stays
  EXPECT_EQ(choice.Current(), "https://c/");
  EXPECT_EQ(choice.FirstAnswerFrom("https://c/r/x"), "https://c/");

  ServerChoice one("https://a/");
  EXPECT_FALSE(one.Failed("https://a/"));
  EXPECT_EQ(one.FirstAnswerFrom("https://a/r/x"), "");  // one server: nothing to tell
  EXPECT_EQ(CurrentServer(nullptr, "https://a/;https://b/"), "https://a/");
}

TEST_F(DownloadTest, AMirrorTakesOverFromAServerThatFails) {
  const std::string missing = ServerBase() + "none/";  // answers 404 to everything
  const std::string behind = ServerBase() + "behind/";
  ServingRecorder recorder;
  ctx.reporter = &recorder;

  // The list: a dead server, then one without the file, then the server.
  Serve("setup.update", ListFor({"one", "two", "three"}));
  {
    ServerChoice servers(std::string(kDeadServer) + ";" + missing + ";" + ServerBase());
    ctx.servers = &servers;
    PackageList list;
    ASSERT_TRUE(FetchPackageList(ctx, list));
    EXPECT_EQ(list.volumes.size(), 3u);
    EXPECT_EQ(RequestCount("/none" + Path("setup.update")), 1);
    EXPECT_EQ(RequestCount(Path("setup.update")), 1);
    EXPECT_EQ(recorder.serving, std::vector<std::string>{ServerBase()});
  }

  // The volumes: a mirror that is behind serves the first but a wrong second
  // volume; the server takes over for the rest of the run.
  const std::string mirror = "behind/" + channel + "/20261221_setup.7z.";
  ASSERT_TRUE(EnsureFolderFor(Www(mirror)));
  ASSERT_TRUE(WriteWholeFile(Www(mirror + "001"), "one"));
  ASSERT_TRUE(WriteWholeFile(Www(mirror + "002"), "an older two"));
  ASSERT_TRUE(WriteWholeFile(Www(mirror + "003"), "three"));
  Serve("20261221_setup.7z.001", "one");
  Serve("20261221_setup.7z.002", "two");
  Serve("20261221_setup.7z.003", "three");
  {
    recorder.serving.clear();
    ServerChoice servers(behind + ";" + ServerBase());
    ctx.servers = &servers;
    ctx.volumeJobs = 1;
    PackageList list;
    ASSERT_TRUE(ParsePackageList(ListFor({"one", "two", "three"}), list));
    ASSERT_TRUE(FetchVolumes(ctx, list, nullptr));
    struct Asked {
      const char* path;
      int requests;
    } asked[] = {
        {"/behind/001", 1}, {"/behind/002", 1}, {"/behind/003", 0},
        {"/001", 0},        {"/002", 1},        {"/003", 1},
    };
    for (const Asked& a : asked) {
      const std::string path(a.path);
      const std::string folder = path.substr(0, path.rfind('/'));
      EXPECT_EQ(RequestCount(folder + Path("20261221_setup.7z." + path.substr(path.rfind('/') + 1))), a.requests)
          << a.path;
    }
    EXPECT_EQ(ReadWholeFile(VolumePath(ctx, list, "002")), "two");
    EXPECT_EQ(recorder.serving, (std::vector<std::string>{behind, ServerBase()}));
  }

  // The last server left gets the usual three attempts.
  {
    ServerChoice servers(std::string(kDeadServer) + ";" + missing);
    ctx.servers = &servers;
    PackageList list;
    EXPECT_FALSE(FetchPackageList(ctx, list));
    EXPECT_EQ(RequestCount("/none" + Path("setup.update")), 1 + 3);
  }
  ctx.servers = nullptr;
  ctx.reporter = nullptr;
}

// A volume that drops mid-transfer goes on from where it stopped; a server
// that ignores the range sends it all again. Either way the volume is
// checked whole and renamed into place, and no ".part" file stays behind.
TEST_F(DownloadTest, DroppedVolumeResumesFromWhereItStopped) {
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  struct Case {
    const char* name;
    std::string rule;
    int requests;
    long long sent;  // body bytes the server sent in all
  } cases[] = {
      {"range honoured: the second attempt fetches only the rest", "drop=100000&count=1", 2, 300000},
      // The second answer ignores the range and drops again: it replaces the
      // first bytes instead of following them, and the third goes on from it.
      {"range ignored: that attempt starts over", "drop=100000&count=2&norange=1", 3, 100000 + 100000 + 200000},
  };
  for (const Case& c : cases) {
    SetUp();
    PackageList list;
    ASSERT_TRUE(ParsePackageList(ListFor({body}), list));
    Serve("20261221_setup.7z.001", body);
    SetFault(Path("20261221_setup.7z.001"), c.rule);
    ASSERT_TRUE(FetchVolumes(ctx, list, nullptr)) << c.name;
    EXPECT_EQ(RequestCount(Path("20261221_setup.7z.001")), c.requests) << c.name;
    EXPECT_EQ(BytesSent(Path("20261221_setup.7z.001")), c.sent) << c.name;
    const std::string local = VolumePath(ctx, list, "001");
    EXPECT_EQ(ReadWholeFile(local), body) << c.name;
    EXPECT_FALSE(PathExists(PartialPath(local))) << c.name;
  }

  // What an earlier run left in the ".part" file is kept: only the rest is
  // asked for. A ".part" that does not lead to the listed volume is dropped
  // once it has been checked whole, and the volume is fetched again.
  SetUp();
  PackageList list;
  ASSERT_TRUE(ParsePackageList(ListFor({body}), list));
  Serve("20261221_setup.7z.001", body);
  const std::string local = VolumePath(ctx, list, "001");
  EnsureFolderFor(local);
  ASSERT_TRUE(WriteWholeFile(PartialPath(local), body.substr(0, 250000)));
  ASSERT_TRUE(FetchVolumes(ctx, list, nullptr));
  EXPECT_EQ(BytesSent(Path("20261221_setup.7z.001")), 50000);
  EXPECT_EQ(ReadWholeFile(local), body);

  SetUp();
  ASSERT_TRUE(ParsePackageList(ListFor({body}), list));
  Serve("20261221_setup.7z.001", body);
  EnsureFolderFor(local);
  ASSERT_TRUE(WriteWholeFile(PartialPath(local), std::string(250000, 'x')));
  ASSERT_TRUE(FetchVolumes(ctx, list, nullptr));
  EXPECT_EQ(RequestCount(Path("20261221_setup.7z.001")), 2);
  EXPECT_EQ(BytesSent(Path("20261221_setup.7z.001")), 50000 + 300000);
  EXPECT_EQ(ReadWholeFile(local), body);
  EXPECT_FALSE(PathExists(PartialPath(local)));
}

// A server that sends the headers and then nothing is given up after the
// stall limit, not after the long time-out, and asked again at once: the
// next attempt gets the volume. (The stall outlasts any test time-out, so an
// unlimited transfer fails the test.)
TEST_F(DownloadTest, StalledVolumeIsGivenUpAtTheStallLimit) {
  const std::string body(120000, 's');
  PackageList list;
  ASSERT_TRUE(ParsePackageList(ListFor({body}), list));
  Serve("20261221_setup.7z.001", body);
  SetFault(Path("20261221_setup.7z.001"), "stall=3600&count=1");
  ctx.stallSeconds = 2;
  ASSERT_TRUE(FetchVolumes(ctx, list, nullptr));
  EXPECT_EQ(RequestCount(Path("20261221_setup.7z.001")), 2);
  EXPECT_EQ(ReadWholeFile(VolumePath(ctx, list, "001")), body);
}

// A transfer that still moves is never cut for being slow: 2500 bytes at
// 500 a second (below the low-speed limit), with a stall limit of two
// seconds, come in one request.
TEST_F(DownloadTest, ASlowVolumeThatMovesIsNeverCut) {
  const std::string body(2500, 'w');
  PackageList list;
  ASSERT_TRUE(ParsePackageList(ListFor({body}), list));
  Serve("20261221_setup.7z.001", body);
  SetFault(Path("20261221_setup.7z.001"), "rate=500");
  ctx.stallSeconds = 2;
  ASSERT_TRUE(FetchVolumes(ctx, list, nullptr));
  EXPECT_EQ(RequestCount(Path("20261221_setup.7z.001")), 1);
  EXPECT_EQ(ReadWholeFile(VolumePath(ctx, list, "001")), body);
}

// The GETs of a fetch in the order they ended, from the log's lines.
struct RequestRecorder : SilentReporter {
  void Note(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mutex);
    const size_t at = line.find("_setup.7z.");
    // "(failed)", or "(failed: <libcurl's words>)".
    if (line.rfind("http: GET", 0) == 0 && at != std::string_view::npos)
      volumes += std::string(line.substr(at + 10, 3)) + (line.find("(failed") != std::string_view::npos ? "x " : " ");
  }
  std::mutex mutex;
  std::string volumes;
};

// Volumes download side by side: while the first one stalls, the others
// arrive, and the count of finished volumes goes up one at a time.
TEST_F(DownloadTest, VolumesDownloadSideBySide) {
  const std::vector<std::string> bodies{std::string(90000, '1'), std::string(80000, '2'), std::string(70000, '3')};
  PackageList list;
  ASSERT_TRUE(ParsePackageList(ListFor(bodies), list));
  for (size_t i = 0; i < bodies.size(); ++i) Serve("20261221_setup.7z.00" + std::to_string(i + 1), bodies[i]);
  SetFault(Path("20261221_setup.7z.001"), "stall=3600&count=1");
  ctx.stallSeconds = 2;
  std::vector<int32_t> done;
  bool firstWasLast = false;
  ASSERT_TRUE(FetchVolumes(ctx, list, [&](int32_t i, int32_t n) {
    EXPECT_EQ(n, 3);
    done.push_back(i);
    if (i == 2) firstWasLast = !PathExists(VolumePath(ctx, list, "001"));
  }));
  EXPECT_EQ(done, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_TRUE(firstWasLast) << "the stalled first volume held up the others";
  for (size_t i = 0; i < bodies.size(); ++i)
    EXPECT_EQ(ReadWholeFile(VolumePath(ctx, list, "00" + std::to_string(i + 1))), bodies[i]);

  // A volume that keeps failing fails the fetch with its own reason, even
  // while the others went on beside it.
  SetUp();
  ASSERT_TRUE(ParsePackageList(ListFor(bodies), list));
  for (size_t i = 0; i < bodies.size(); ++i) Serve("20261221_setup.7z.00" + std::to_string(i + 1), bodies[i]);
  SetFault(Path("20261221_setup.7z.002"), "status=503");
  Result fetched = FetchVolumes(ctx, list, nullptr);
  EXPECT_FALSE(fetched);
  EXPECT_NE(fetched.path().find("20261221_setup.7z.002"), std::string::npos) << fetched.Describe();
  EXPECT_EQ(fetched.http(), 503);
  EXPECT_EQ(RequestCount(Path("20261221_setup.7z.002")), 3);
}

// The largest file in the cache folder (".part" files included), -1 when empty.
long long LargestIn(const std::string& folder) {
  long long largest = -1;
  WIN32_FIND_DATAA fd{};
  HANDLE find = FindFirstFileA((folder + "*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return largest;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    largest = std::max(largest, (static_cast<long long>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
  } while (FindNextFileA(find, &fd));
  FindClose(find);
  return largest;
}

// A server that sends more than the list says never makes a cache file
// larger than the listed size: the answer is cut there (or refused by the
// length it announces), the attempt fails and keeps nothing, and a ".part"
// an earlier run left longer than the volume is dropped before anything
// is asked for.
TEST_F(DownloadTest, NoDownloadGrowsPastItsListedSize) {
  const std::string body(150000, 'b');
  struct Case {
    const char* name;
    std::string rule;          // fault rule for the volume
    std::string served;        // what the server holds
    std::string leftPart;      // an earlier run's ".part"
    bool ok;
    int requests;
  } cases[] = {
      {"endless answer, once: cut at the size, then served", "endless=1&count=1", body, "", true, 2},
      {"endless answer, always: three attempts, nothing kept", "endless=1", body, "", false, 3},
      {"announces more than listed: refused before its body", "", body + std::string(5000, 'x'), "", false, 3},
      {"a .part longer than the volume: dropped, fetched whole", "", body, body + std::string(9000, 'p'), true, 1},
  };
  for (const Case& c : cases) {
    SetUp();
    ctx.volumeJobs = 1;
    PackageList list;
    ASSERT_TRUE(ParsePackageList(ListFor({body}), list));
    Serve("20261221_setup.7z.001", c.served);
    if (!c.rule.empty()) SetFault(Path("20261221_setup.7z.001"), c.rule);
    const std::string local = VolumePath(ctx, list, "001");
    if (!c.leftPart.empty()) {
      ASSERT_TRUE(EnsureFolderFor(local));
      ASSERT_TRUE(WriteWholeFile(PartialPath(local), c.leftPart));
    }
    EXPECT_EQ(FetchVolumes(ctx, list, nullptr).ok(), c.ok) << c.name;
    EXPECT_EQ(RequestCount(Path("20261221_setup.7z.001")), c.requests) << c.name;
    EXPECT_LE(LargestIn(ctx.CacheFolder()), static_cast<long long>(body.size())) << c.name;
    EXPECT_EQ(PathExists(local), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(ReadWholeFile(local), body) << c.name;
    // A failed volume leaves no ".part" to go on from: what it held was not the volume.
    if (!c.ok) EXPECT_FALSE(PathExists(PartialPath(local))) << c.name;
    // The client stopped reading: an endless answer is not read to its end.
    EXPECT_LT(BytesSent(Path("20261221_setup.7z.001")), 256LL << 20) << c.name;
  }
}

// A list names each volume's size, and the size is the download's bound: a
// list without one (or with none that is positive) is refused; sizes past
// 4 GiB are kept whole.
TEST_F(DownloadTest, EveryVolumeNeedsItsSize) {
  struct Case {
    const char* name;
    const char* sizeMember;  // what follows "md5":"..." in the volume's object
    bool ok;
    long long size;
  } cases[] = {
      {"listed", ",\"size\":36", true, 36},
      {"past 32 bits", ",\"size\":6442450944", true, 6442450944LL},
      {"missing", "", false, 0},
      {"zero", ",\"size\":0", false, 0},
      {"negative", ",\"size\":-5", false, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    Serve("setup.update", std::string("{\"time\":\"20261221\",\"7z\":{\"001\":{\"md5\":\"") + Md5("x") + "\"" +
                              c.sizeMember + "}}}");
    PackageList list;
    EXPECT_EQ(FetchPackageList(ctx, list).ok(), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(list.volumes[0].size, c.size) << c.name;
  }
}

// Once verified, a volume is held open until the extraction is done: it can
// still be read (the archiver opens it by name) but not written, replaced or
// deleted, so nobody swaps it between its check and its use.
TEST_F(DownloadTest, AVerifiedVolumeCannotBeSwappedWhileHeld) {
  const std::string one(70000, '1'), two(60000, '2');
  PackageList list;
  ASSERT_TRUE(ParsePackageList(ListFor({one, two}), list));
  Serve("20261221_setup.7z.001", one);
  Serve("20261221_setup.7z.002", two);
  // The first one is already in the cache, the second is downloaded: both
  // ways end held.
  EnsureFolderFor(ctx.CacheFolder());
  WriteWholeFile(VolumePath(ctx, list, "001"), one);
  HeldVolumes held;
  ASSERT_TRUE(FetchVolumes(ctx, list, nullptr, &held));
  const std::string swap = ctx.CacheFolder() + "swap";
  for (const char* suffix : {"001", "002"}) {
    const std::string volume = VolumePath(ctx, list, suffix);
    EXPECT_TRUE(held.IsHeld(suffix[2] - '1')) << suffix;
    ASSERT_TRUE(WriteWholeFile(swap, "replacement"));
    EXPECT_FALSE(MoveFileExA(swap.c_str(), volume.c_str(), MOVEFILE_REPLACE_EXISTING)) << suffix;
    EXPECT_FALSE(WriteWholeFile(volume, "overwritten")) << suffix;
    EXPECT_FALSE(DeleteFileA(volume.c_str())) << suffix;
    HANDLE writer = CreateFileA(volume.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << suffix;
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    // The archiver's open: readers may share it.
    EXPECT_EQ(ReadWholeFile(volume), suffix[2] == '1' ? one : two) << suffix;
  }
  // Let go, the files are ordinary again.
  held.Release();
  EXPECT_TRUE(MoveFileExA(swap.c_str(), VolumePath(ctx, list, "001").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_TRUE(DeleteFileA(VolumePath(ctx, list, "002").c_str()));
}

TEST_F(DownloadTest, ClosingAbortsTheTransfer) {
  DownloadWatch sized{&ctx, 100}, unsized{&ctx, 0};
  EXPECT_EQ(DownloadProgress(reinterpret_cast<uintptr_t>(&sized), 100, 50, 0, 0), 0);
  // no listed size: nothing to show
  EXPECT_EQ(DownloadProgress(reinterpret_cast<uintptr_t>(&unsized), 0, 50, 0, 0), 0);
  closing.Set();
  EXPECT_EQ(DownloadProgress(reinterpret_cast<uintptr_t>(&sized), 100, 50, 0, 0), 1);

  // A download started while closing fails after one aborted attempt: the
  // shutdown is waiting, so no further attempts or pauses follow.
  PackageList list;
  ASSERT_TRUE(ParsePackageList(ListFor({std::string(100000, 'x')}), list));
  Serve("20261221_setup.7z.001", std::string(100000, 'x'));
  EXPECT_FALSE(FetchVolumes(ctx, list, nullptr));
  closing.Reset();
  EXPECT_LE(RequestCount(Path("20261221_setup.7z.001")), 1);
}

// A start header of a 7z archive whose end header lies at `begin` (from the
// archive's start) for `length` bytes.
std::string StartHeader(uint64_t begin, uint64_t length) {
  std::string header("7z\xBC\xAF\x27\x1C\x00\x04", 8);
  header.append(4, '\0');  // the start header's CRC: the order does not check it
  const uint64_t offset = begin - kArchiveStartHeaderSize;
  for (uint64_t value : {offset, length})
    for (int k = 0; k < 8; ++k) header.push_back(static_cast<char>(value >> (8 * k)));
  header.append(4, '\0');
  return header;
}

TEST(VolumeFetchOrderTest, TheEndHeadersVolumesComeRightAfterTheFirst) {
  const std::vector<uint64_t> four{100, 100, 100, 100};
  std::string foreign = StartHeader(350, 20);
  foreign[0] = 'P';
  struct Case {
    const char* name;
    std::string header;
    std::vector<uint64_t> sizes;
    std::vector<size_t> order;
  } cases[] = {
      {"in the last volume", StartHeader(350, 20), four, {0, 3, 1, 2}},
      {"across the last two", StartHeader(290, 20), four, {0, 2, 3, 1}},
      {"in the first volume", StartHeader(40, 10), four, {0, 1, 2, 3}},
      {"across the first two", StartHeader(90, 20), four, {0, 1, 2, 3}},
      {"ending at the last byte", StartHeader(390, 10), four, {0, 3, 1, 2}},
      {"past the last byte", StartHeader(395, 10), four, {0, 1, 2, 3}},
      {"an offset that wraps around", StartHeader(UINT64_MAX - 8, 20), four, {0, 1, 2, 3}},
      {"of no length", StartHeader(350, 0), four, {0, 1, 2, 3}},
      {"not a 7z archive", foreign, four, {0, 1, 2, 3}},
      {"a start header cut short", StartHeader(350, 20).substr(0, 20), four, {0, 1, 2, 3}},
      {"one volume", StartHeader(50, 10), {100}, {0}},
      {"no volume", StartHeader(50, 10), {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(VolumeFetchOrder(c.header, c.sizes), c.order) << c.name;
}

// Handed to an extraction, the volumes come one at a time in the archive's
// order (the end header's volume second), and a volume that keeps failing
// ends every wait for it instead of leaving the extraction waiting.
TEST_F(DownloadTest, HandedVolumesComeInTheArchivesOrderAndAFailureEndsTheWait) {
  const std::vector<std::string> bodies{StartHeader(2100, 50) + std::string(968, '1'), std::string(1000, '2'),
                                        std::string(1000, '3')};
  PackageList list;
  ASSERT_TRUE(ParsePackageList(ListFor(bodies), list));
  for (size_t i = 0; i < bodies.size(); ++i) Serve("20261221_setup.7z.00" + std::to_string(i + 1), bodies[i]);
  // Fetched in list order, volume 3 would never be asked for after 2 failed.
  SetFault(Path("20261221_setup.7z.002"), "status=500");
  VolumeHandover handover({1000, 1000, 1000});
  HeldVolumes held;
  const Result fetched = FetchVolumes(ctx, list, nullptr, &held, &handover);
  EXPECT_FALSE(fetched);
  EXPECT_NE(fetched.path().find("20261221_setup.7z.002"), std::string::npos) << fetched.Describe();
  EXPECT_EQ(RequestCount(Path("20261221_setup.7z.003")), 1);
  EXPECT_TRUE(handover.WaitFor(1));
  EXPECT_TRUE(handover.WaitFor(3));
  EXPECT_FALSE(handover.WaitFor(2));
  EXPECT_TRUE(held.IsHeld(0) && held.IsHeld(2));

  // An extraction that ended on its own stops the fetch: nothing more is asked.
  SetUp();
  ASSERT_TRUE(ParsePackageList(ListFor(bodies), list));
  for (size_t i = 0; i < bodies.size(); ++i) Serve("20261221_setup.7z.00" + std::to_string(i + 1), bodies[i]);
  VolumeHandover abandoned({1000, 1000, 1000});
  abandoned.Abandon();
  EXPECT_FALSE(FetchVolumes(ctx, list, nullptr, nullptr, &abandoned));
  EXPECT_EQ(RequestCount(Path("20261221_setup.7z.001")), 0);
  EXPECT_FALSE(abandoned.WaitFor(1));
}

// Handed to an extraction, a volume that broke off is asked again at once,
// ahead of the volumes after it (the extraction needs it first), with a
// range for its rest.
TEST_F(DownloadTest, ADroppedHandedVolumeGoesOnAheadOfLaterOnes) {
  const std::vector<std::string> bodies{StartHeader(40, 10) + std::string(9968, '1'), std::string(10000, '2'),
                                        std::string(10000, '3'), std::string(10000, '4')};
  PackageList list;
  ASSERT_TRUE(ParsePackageList(ListFor(bodies), list));
  for (size_t i = 0; i < bodies.size(); ++i) Serve("20261221_setup.7z.00" + std::to_string(i + 1), bodies[i]);
  SetFault(Path("20261221_setup.7z.002"), "drop=4000&count=1");
  RequestRecorder recorder;
  ctx.reporter = &recorder;
  VolumeHandover handover({10000, 10000, 10000, 10000});
  HeldVolumes held;
  ASSERT_TRUE(FetchVolumes(ctx, list, nullptr, &held, &handover));
  ctx.reporter = nullptr;
  EXPECT_EQ(recorder.volumes, "001 002x 002 003 004 ");
  EXPECT_EQ(BytesSent(Path("20261221_setup.7z.002")), 10000);
  for (unsigned number = 1; number <= 4; ++number) EXPECT_TRUE(handover.WaitFor(number)) << number;
}

// A handed volume larger than a piece comes in pieces over several
// connections, put together in order; a piece that breaks off is asked again
// at once for its rest, one that crawls gives its rest to an idle connection;
// a server that ignores ranges gets one whole request;
// a ".part" left while pieces came out of order is trusted only as far as
// its record says it is whole.
TEST_F(DownloadTest, AHandedVolumeComesInPiecesOverSeveralConnections) {
  std::string body = StartHeader(40, 10);
  body.reserve(2 * kPieceBytes + 1000);
  while (body.size() < static_cast<size_t>(2 * kPieceBytes + 1000)) body += static_cast<char>(body.size() * 131 / 7);
  const long long size = static_cast<long long>(body.size());
  struct Case {
    const char* name;
    const char* rule;       // the server's fault, if any
    int64_t whole;          // bytes an earlier run left whole (with its record); -1: none
    int requests;           // 0: not counted
    long long sent;         // -1: not counted
    bool damaged = false;   // the earlier run's bytes are not the volume's
    int moreRequestsThan = 0;
  } cases[] = {
      {"three pieces", "", -1, 3, size},
      {"a piece breaks off", "drop=1000000&count=1", -1, 4, size},
      {"ranges ignored", "norange=1", -1, 0, -1},
      {"an earlier run's pieces", "", kPieceBytes, 2, size - kPieceBytes},
      // The bytes hashed as the file arrives include what was kept: the
      // whole file fails its check and comes again.
      {"an earlier run's damaged pieces", "", kPieceBytes, 2 + 3, size - kPieceBytes + size, true},
      // The first piece crawls: once nothing else is left, the rest of it is
      // halved over to the idle connection (again and again), not waited for.
      {"a slow piece's rest goes to another connection", "rate=1000000&count=1", -1, 0, -1, false, 3},
  };
  for (const Case& c : cases) {
    SetUp();
    PackageList list;
    ASSERT_TRUE(ParsePackageList(ListFor({body}), list));
    Serve("20261221_setup.7z.001", body);
    if (*c.rule) SetFault(Path("20261221_setup.7z.001"), c.rule);
    const std::string local = VolumePath(ctx, list, "001");
    if (c.whole >= 0) {
      // Whole up to the record; what follows it is not the volume's.
      ASSERT_TRUE(EnsureFolderFor(local));
      std::string kept = body.substr(0, c.whole);
      if (c.damaged) kept[kept.size() / 2] ^= 1;
      ASSERT_TRUE(WriteWholeFile(PartialPath(local), kept + std::string(4 << 20, 'x')));
      ASSERT_TRUE(WriteWholeFile(PartialPath(local) + kPieceRecordSuffix, std::to_string(c.whole)));
    }
    VolumeHandover handover({static_cast<uint64_t>(size)});
    HeldVolumes held;
    ASSERT_TRUE(FetchVolumes(ctx, list, nullptr, &held, &handover)) << c.name;
    if (c.requests) EXPECT_EQ(RequestCount(Path("20261221_setup.7z.001")), c.requests) << c.name;
    if (c.moreRequestsThan) EXPECT_GT(RequestCount(Path("20261221_setup.7z.001")), c.moreRequestsThan) << c.name;
    if (c.sent >= 0) EXPECT_EQ(BytesSent(Path("20261221_setup.7z.001")), c.sent) << c.name;
    held.Release();
    EXPECT_TRUE(ReadWholeFile(local) == body) << c.name;
    EXPECT_FALSE(PathExists(PartialPath(local))) << c.name;
    EXPECT_FALSE(PathExists(PartialPath(local) + kPieceRecordSuffix)) << c.name;
  }
}

// Volumes fetched side by side (no extraction reads them as they come) come
// in pieces as well, all of them together over at most six connections to
// the server.
TEST_F(DownloadTest, VolumesSideBySideShareTheServersPieceConnections) {
  std::vector<std::string> bodies;
  for (int v = 0; v < 3; ++v) {
    std::string body;
    body.reserve(2 * kPieceBytes + 1000);
    while (body.size() < static_cast<size_t>(2 * kPieceBytes + 1000))
      body += static_cast<char>(body.size() * (131 + v) / 7);
    bodies.push_back(std::move(body));
  }
  PackageList list;
  ASSERT_TRUE(ParsePackageList(ListFor(bodies), list));
  for (int v = 0; v < 3; ++v) {
    const std::string name = "20261221_setup.7z.00" + std::to_string(v + 1);
    Serve(name, bodies[v]);
    // Slow enough that the pieces overlap on loopback.
    SetFault(Path(name), "rate=4000000");
  }
  // (Asked again when the server, busy with an earlier test's stalled
  // answers, lets the request go unanswered.)
  std::string watching;
  for (int tries = 0; tries < 3 && watching.empty(); ++tries)
    watching = HttpRequest(ServerBase() + "_/inflight?watch=" + Path(""));
  ASSERT_FALSE(watching.empty());
  ctx.volumeJobs = 3;
  HeldVolumes held;
  ASSERT_TRUE(FetchVolumes(ctx, list, nullptr, &held));
  const int most = std::atoi(HttpRequest(ServerBase() + "_/inflight").c_str());
  EXPECT_GT(most, 3);  // one connection for each volume: 3
  EXPECT_LE(most, kMaxPieceConnections);
  held.Release();
  for (int v = 0; v < 3; ++v) {
    const std::string name = "20261221_setup.7z.00" + std::to_string(v + 1);
    EXPECT_GE(RequestCount(Path(name)), 2) << name;
    EXPECT_TRUE(ReadWholeFile(VolumePath(ctx, list, "00" + std::to_string(v + 1))) == bodies[v]) << name;
  }
}

// Whether a list may go over the installed release: the stamps' order, the
// expiry against the clock, and what each refusal is called.
TEST(ListCurrency, OlderAndExpiredListsAreRefused) {
  constexpr int64_t kNow = 1766339220000;  // 2025-12-21 17:47:00 UTC
  struct Case {
    const char* name;
    const char* time;
    const char* installed;  // null: nothing recorded
    const char* expires;    // null: the list carries none
    bool ok;
    RunFailure failure;
    const char* reasonHas;
  } cases[] = {
      {"first install", "20261221174700", nullptr, nullptr, true, RunFailure::kList, ""},
      {"newer", "20261222000000", "20261221174700", nullptr, true, RunFailure::kList, ""},
      {"the same: a re-run", "20261221174700", "20261221174700", nullptr, true, RunFailure::kList, ""},
      {"longer is newer", "20261221174700", "20261221", nullptr, true, RunFailure::kList, ""},
      {"older", "20261220000000", "20261221174700", nullptr, false, RunFailure::kOlderRelease, "list 20261220000000"},
      {"shorter is older", "99991231", "20261221174700", nullptr, false, RunFailure::kOlderRelease, "installed 2026"},
      {"a stamp with letters", "2026-12-22", "20261221174700", nullptr, false, RunFailure::kOlderRelease,
       "cannot be ordered"},
      {"a leading zero", "020261222", "20261221", nullptr, false, RunFailure::kOlderRelease, "cannot be ordered"},
      {"an unorderable record, the same text", "beta", "beta", nullptr, true, RunFailure::kList, ""},
      {"expires later", "2", nullptr, "1766339220001", true, RunFailure::kList, ""},
      {"expires at this very moment", "2", nullptr, "1766339220000", true, RunFailure::kList, ""},
      {"expired", "2", "1", "1766339219999", false, RunFailure::kExpired, "local clock 1766339220000 (2025-12-21 17:47:00"},
      {"expiry that is no number", "2", nullptr, "soon", false, RunFailure::kList, "expiry unreadable"},
      {"expiry with a sign", "2", nullptr, "+1766339220001", false, RunFailure::kList, "expiry unreadable"},
      {"expiry too long for 64 bits", "2", nullptr, "9999999999999999999", false, RunFailure::kList,
       "expiry unreadable"},
      // Both refusals apply: the older release is the one named.
      {"older and expired", "1", "2", "1", false, RunFailure::kOlderRelease, "older"},
  };
  for (const Case& c : cases) {
    PackageList list;
    list.time = c.time;
    list.hasExpiry = c.expires != nullptr;
    if (c.expires) list.expires = c.expires;
    ReleaseRecord record{c.installed ? c.installed : "", "r"};
    RunFailure failure = RunFailure::kDownload;
    const Result checked = CheckListAgainst(list, c.installed ? &record : nullptr, kNow, failure);
    EXPECT_EQ(checked.ok(), c.ok) << c.name << ": " << checked.Describe();
    if (c.ok) continue;
    EXPECT_EQ(failure, c.failure) << c.name;
    EXPECT_NE(checked.Describe().find(c.reasonHas), std::string::npos) << c.name << ": " << checked.Describe();
  }
}

// The list's "expires" is read beside "time"; a list without it has none.
TEST(ListCurrency, TheExpiryIsReadFromTheList) {
  PackageList list;
  ASSERT_TRUE(ParsePackageList("{\"time\":\"1\",\"expires\":\"1766339220000\",\"7z\":{}}", list));
  EXPECT_TRUE(list.hasExpiry);
  EXPECT_EQ(list.expires, "1766339220000");
  ASSERT_TRUE(ParsePackageList("{\"time\":\"1\",\"7z\":{}}", list));
  EXPECT_FALSE(list.hasExpiry);
  EXPECT_EQ(list.expires, "");
}

}  // namespace
}  // namespace zir
