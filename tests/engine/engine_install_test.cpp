// The install driver end to end below the page: the published sample
// platform from the loopback server, a stand-in main window that records the
// page scripts and makes the shortcuts, and the installation it leaves.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include <tlhelp32.h>

#include "curl_api.h"
#include "digest_service.h"
#include "engine/download/package_download.h"
#include "engine/download/server_choice.h"
#include "engine/download/volume_handover.h"
#include "engine/extract/archive_extract.h"
#include "engine/install/install_context.h"
#include "engine/install/install_driver.h"
#include "engine/placement/file_placement.h"
#include "engine/placement/placement_feed.h"
#include "engine/placement/placement_index.h"
#include "engine/register/registration.h"
#include "engine/store/object_decoder.h"
#include "engine/system/process_utils.h"
#include "engine_test_support.h"
#include "formats/file_index.h"
#include "handles.h"
#include "http_request.h"
#include "signature.h"
#include "stand_in_window.h"
#include "text.h"

namespace zir {
namespace {

using test::L;
using test::ScratchFolder;
using test::StartedProcesses;

using test::Differences;
using test::Digests;

// The stand-in server writes its note once it runs: polled for up to a
// minute, since a 2-core machine under load can take seconds per Wine start.
constexpr int kServerNotePollMs = 50;
constexpr int kServerNoteTries = 1200;

// What the page saw of one run: every script (UTF-8), and the close.
struct StandInPage {
  std::vector<std::string> scripts;  // UTF-8
  std::function<void(const std::string&)> onScript;
  bool closeRequested = false;
};

std::string Messages(const std::vector<std::string>& scripts, std::vector<std::string>* progress = nullptr) {
  std::string out;
  for (const std::string& s : scripts) {
    if (s.rfind("$('#msg').html('", 0) == 0) {
      out += s.substr(16, s.size() - 18) + "|";
    } else if (s.rfind("getNewPro(", 0) == 0) {
      out += "%" + s.substr(10, s.size() - 12) + "|";
      if (progress) progress->push_back(s.substr(10, s.size() - 12));
    }
  }
  return out;
}

std::string Ini(const std::string& file, const char* section, const char* key) {
  char buf[256] = {};
  GetPrivateProfileStringA(section, key, "<none>", buf, sizeof buf, file.c_str());
  return buf;
}

std::string RegValue(const char* name) {
  char buf[1024] = {};
  DWORD size = sizeof buf;
  if (RegGetValueA(HKEY_CURRENT_USER, kUninstallKeyPath, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return "<none>";
  return buf;
}

// The ids of the running file browsers ("explorer.exe" windows).
std::vector<DWORD> FileBrowsers() {
  std::vector<DWORD> ids;
  UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32First(snap.get(), &e); more; more = Process32Next(snap.get(), &e))
    if (LowerAscii(e.szExeFile) == "explorer.exe") ids.push_back(e.th32ProcessID);
  return ids;
}

uint64_t WriteTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a)) return 0;
  return (static_cast<uint64_t>(a.ftLastWriteTime.dwHighDateTime) << 32) | a.ftLastWriteTime.dwLowDateTime;
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(CurlGlobalInit());
    // One folder for the installer through the whole binary: the archiver
    // library is loaded from it once.
    static ScratchFolder own("own");
    ownFolder = own.path();
  }
  void SetUp() override {
    if (test::EnvironmentText("ZIR_TEST_HTTPS_PORT").empty() || !PathExists(test::Www("r\\setup.update")))
      GTEST_SKIP() << "no published sample platform (needs the native zir-publish)";
    ASSERT_TRUE(privateUser.ok());
    browsersBefore = FileBrowsers();
    ctx = test::TestContext(ownFolder, scratch / "tavrin\\");
    InstallContext& s = ctx;
    s.desktopFolder = scratch / "desktop\\";
    closing.Reset();
    s.closing = &closing;
    test::AddCarriedImages(s);
    EnsureFolderFor(s.desktopFolder);
    WriteWholeFile(ownFolder + s.exeFileName, "installer image");
    RemoveFolderTree(ownFolder + "cache");
  }
  void TearDown() override {
    // The platform programs the run started (its starter) end with the test,
    // and so do the file browser windows it opened on the installation: they
    // would keep the Wine session (and the test's output pipe) alive.
    TerminateProcesses(std::string(), ctx.installFolder, 0, GetCurrentProcessId());
    for (DWORD id : FileBrowsers())
      if (std::find(browsersBefore.begin(), browsersBefore.end(), id) == browsersBefore.end())
        TerminateProcessById(static_cast<int32_t>(id));
  }

  // Runs RunInstall on a worker while this thread serves a stand-in main
  // window, which makes the shortcuts on this thread as the program's does.
  bool Run(StandInPage& log) {
    test::StandInWindow window(&closing);
    window.onScript = [&log](const std::string& script) {
      log.scripts.push_back(LocalToUtf8(script));
      if (log.onScript) log.onScript(log.scripts.back());
    };
    window.onShortcuts = [this] { CreateInstallShortcuts(ctx); };
    ctx.owner = window.hwnd();
    ctx.reporter = &window.page();
    ctx.makeShortcuts = window.ShortcutRequest();
    bool result = false;
    window.RunWorker([&] { result = RunInstall(ctx).ok(); });
    log.closeRequested = window.closeRequested();
    ctx.owner = nullptr;
    ctx.reporter = nullptr;
    ctx.makeShortcuts = nullptr;
    return result;
  }
  std::string Inst(const char* utf8) const { return ctx.installFolder + L(utf8); }
  std::string Web(const char* utf8) const { return ctx.installFolder + L("WebService\\Html\\update\\") + L(utf8); }

  static inline std::string ownFolder;
  test::PrivateCurrentUser privateUser;
  ScratchFolder scratch{"install"};
  CancelSignal closing;
  InstallContext ctx;
  std::vector<DWORD> browsersBefore;
};

TEST_F(InstallTest, FreshInstallThenARunWithNothingToChange) {
  StandInPage first;
  ASSERT_TRUE(Run(first));
  EXPECT_TRUE(first.closeRequested);

  // The phases in order, the download message counting the volumes
  // finished: none yet, then once after each.
  std::vector<std::string> progress;
  const std::string shown = Messages(first.scripts, &progress);
  std::string expectedStart = "%0|正在拉取列表...|%0|正在下载文件(0/";
  EXPECT_EQ(shown.rfind(expectedStart, 0), 0u) << shown;
  size_t slash = shown.find("(0/") + 3;
  int volumes = std::atoi(shown.c_str() + slash);
  EXPECT_GE(volumes, 2) << shown;
  for (int i = 0; i <= volumes; ++i)
    EXPECT_NE(shown.find("正在下载文件(" + std::to_string(i) + "/" + std::to_string(volumes) + ")..."), std::string::npos);
  for (const char* phase : {"正在提取文件...", "正在安装...", "正在配置...", "%1|安装完成|安装完成(3)|安装完成(2)|安装完成(1)|"})
    EXPECT_NE(shown.find(phase), std::string::npos) << phase << " in " << shown;
  EXPECT_EQ(shown.substr(shown.size() - std::string("安装完成(1)|").size()), "安装完成(1)|");
  for (const std::string& p : progress) {
    double v = std::atof(p.c_str());
    EXPECT_TRUE(v >= 0 && v <= 1) << p;
  }

  // The platform in place, by the rules of the manifest.
  for (const char* f : {"服务端\\KTCoreServer.exe", "控制台\\KTCoreConsole.exe", "VEDedadeRidezi.exe",
                        "WebService\\nginx.exe", "KTCoreClient\\plugin.dll", "KTCoreClient\\skin.dat",
                        "WebService\\Html\\index.html", "ktupdate.dat", "md5.update", "md5_update.update",
                        "ZIRadazev.exe", "Uninstall.lnk", "plugins\\tools\\readme.txt", "plugins\\tools\\zip.txt"})
    EXPECT_TRUE(PathExists(Inst(f))) << f;
  for (const char* d : {"logs", "服务端\\backup"}) EXPECT_TRUE(FolderExists(Inst(d))) << d;
  for (const char* f : {"patch\\notice.update", "clientpkg\\KTClientSetup.dat"}) EXPECT_FALSE(PathExists(Inst(f))) << f;
  for (const char* f : {"patch\\notice.update", "ktupdate.dat", "md5.update", "md5_update.update"})
    EXPECT_TRUE(PathExists(Web(f))) << f;
  EXPECT_EQ(ReadWholeFile(Inst("md5_update.update")), LowerAscii(Digests().Md5OfFile(Inst("ktupdate.dat"))));

  // Registered, with the server program's own version.
  EXPECT_EQ(RegValue("DisplayVersion"), "1.0.0.0");
  EXPECT_EQ(RegValue("InstallLocation"), ctx.installFolder);
  EXPECT_EQ(RegValue("UninstallString"), ctx.installFolder + "ZIRadazev.exe -un");
  for (const char* link : {kServerShortcutUtf8, kConsoleShortcutUtf8})
    EXPECT_TRUE(PathExists(ctx.desktopFolder + L(link))) << link;

  // Client modules learn the address; the server's folders do not.
  const std::string ip = Ini(Inst("KTCoreClient\\config.ini"), "server", "ip");
  EXPECT_NE(ip, "0.0.0.0");
  EXPECT_EQ(Ini(Inst("KTCoreBar\\config.ini"), "server", "ip"), ip);
  EXPECT_EQ(Ini(Inst("KTUpdateServer\\config.ini"), "server", "ip"), "<none>");
  EXPECT_FALSE(PathExists(Inst("服务端\\config.ini")));
  EXPECT_FALSE(PathExists(Inst("WebService\\config.ini")));
  EXPECT_EQ(Ini(Inst("config.ini"), "server", "v"), "r");

  EXPECT_FALSE(PathExists(ownFolder + "cache"));
  DWORD tempAttributes = GetFileAttributesA(StripTrailingBackslash(Inst("temp")).c_str());
  EXPECT_TRUE(tempAttributes != INVALID_FILE_ATTRIBUTES && (tempAttributes & FILE_ATTRIBUTE_HIDDEN));
  // The starter was launched through the shell.
  bool started = false;
  for (int i = 0; i < 100 && !started; ++i, Sleep(100)) started = PathExists(Inst("VEDedadeRidezi.run"));
  EXPECT_TRUE(started);

  // Nothing changed on the server: nothing is copied, both bars stay at 0.
  std::map<std::string, uint64_t> before;
  for (const char* f : {"服务端\\KTCoreServer.exe", "KTCoreClient\\plugin.dll", "WebService\\Html\\index.html",
                        "plugins\\tools\\readme.txt", "ktupdate.dat"})
    before[f] = WriteTime(Inst(f));
  const uint64_t webDigestTime = WriteTime(Web("md5_update.update"));
  // This time as a run without a window: nobody watches a countdown, the
  // run ends with its outcome.
  ctx.countdownAtEnd = false;
  StandInPage second;
  ASSERT_TRUE(Run(second));
  const std::string again = Messages(second.scripts);
  EXPECT_NE(again.find("正在安装...|%0|正在配置...|%0|%1|安装完成"), std::string::npos) << again;
  EXPECT_EQ(again.substr(again.size() - std::string("|安装完成|").size()), "|安装完成|") << again;
  EXPECT_TRUE(second.closeRequested);
  for (const auto& [f, t] : before) EXPECT_EQ(WriteTime(Inst(f.c_str())), t) << f;
  EXPECT_EQ(WriteTime(Web("md5_update.update")), webDigestTime);
}

// The cache folder may be the user's (the installer run from a Downloads
// folder): a complete run takes only the listed volumes out of it, and an
// unlisted leftover of the same stamp never reaches the archiver.
TEST_F(InstallTest, TheCacheKeepsForeignFilesAndUnlistedVolumesAreNotRead) {
  int volumes = 0;
  while (PathExists(test::Www("r\\1766000000021_setup.7z.00" + std::to_string(volumes + 1)))) ++volumes;
  ASSERT_GE(volumes, 2);
  ASSERT_LE(volumes, 8);
  const std::string cache = ownFolder + "cache\\";
  const std::string foreign = cache + "holiday.jpg";
  const std::string leftover = cache + "1766000000021_setup.7z.00" + std::to_string(volumes + 1);
  const std::string otherStamp = cache + "20250101_setup.7z.001";
  ASSERT_TRUE(EnsureFolderFor(cache));
  for (const std::string& f : {foreign, leftover, otherStamp}) ASSERT_TRUE(WriteWholeFile(f, "not part of this package"));
  bool leftoverAtExtraction = true;
  StandInPage log;
  log.onScript = [&](const std::string& script) {
    if (script.find("正在提取文件...") != std::string::npos) leftoverAtExtraction = PathExists(leftover);
  };
  ASSERT_TRUE(Run(log));
  EXPECT_FALSE(leftoverAtExtraction) << "the archiver could open the unlisted volume";
  EXPECT_EQ(ReadWholeFile(foreign), "not part of this package");
  EXPECT_TRUE(PathExists(otherStamp));
  EXPECT_FALSE(PathExists(cache + "1766000000021_setup.7z.001"));
}

// A list may name its volumes in another order than their numbers: the
// archiver still gets each volume under its own number.
TEST_F(InstallTest, AListNamingItsVolumesOutOfOrderInstalls) {
  PackageList published;
  ASSERT_TRUE(ParsePackageList(ReadWholeFile(test::Www("small\\setup.update")), published));
  ASSERT_GE(published.volumes.size(), 2u);
  std::string text = "{\"time\":\"" + published.time + "\",\"7z\":{";
  EnsureFolderFor(test::Www("reordered\\"));
  for (size_t k = published.volumes.size(); k-- > 0;) {
    const PackageVolume& v = published.volumes[k];
    text += "\"" + v.suffix + "\":{\"md5\":\"" + v.md5 + "\",\"sha256\":\"" + v.sha256 + "\",\"size\":" +
            std::to_string(v.size) + "}" + (k > 0 ? "," : "");
    const std::string name = published.time + "_setup.7z." + v.suffix;
    ASSERT_TRUE(CopyFileA(test::Www("small\\" + name).c_str(), test::Www("reordered\\" + name).c_str(), FALSE));
  }
  ASSERT_TRUE(WriteWholeFile(test::Www("reordered\\setup.update"), text + "}}"));
  ctx.channel = "reordered";
  StandInPage log;
  ASSERT_TRUE(Run(log)) << Messages(log.scripts);
  EXPECT_NE(ReadWholeFile(Inst("plugins\\tools\\version.txt")).find("1.0.0.0"), std::string::npos);
}

TEST_F(InstallTest, NewReleaseReplacesTheRunningServer) {
  StandInPage first;
  ASSERT_TRUE(Run(first));
  StartedProcesses procs;
  int32_t server = procs.Start(Inst("服务端\\KTCoreServer.exe"));
  ASSERT_GT(server, 0);
  const std::string oldMd5 = Digests().Md5OfFile(Inst("服务端\\KTCoreServer.exe"));

  ctx.channel = "v2";
  StandInPage second;
  ASSERT_TRUE(Run(second));
  EXPECT_TRUE(procs.WaitEnded(server));
  EXPECT_NE(Digests().Md5OfFile(Inst("服务端\\KTCoreServer.exe")), oldMd5);
  EXPECT_FALSE(PathExists(Inst("服务端\\KTCoreServer.exe.bak")));
  EXPECT_EQ(RegValue("DisplayVersion"), "2.0.0.0");
  EXPECT_NE(ReadWholeFile(Inst("plugins\\tools\\version.txt")).find("2.0.0.0"), std::string::npos);
  // Placed once: the café's configuration survives a release, the written keys too.
  EXPECT_EQ(Ini(Inst("config.ini"), "server", "name"), "Velmora");
  EXPECT_EQ(Ini(Inst("config.ini"), "server", "v"), "v2");
  EXPECT_NE(Ini(Inst("KTCoreClient\\config.ini"), "server", "ip"), "0.0.0.0");
}

// Publishes `channel` with one volume that is not an archive but matches
// its list, stamped `time` (newer than the sample platform's releases), with
// `more` list members beside "time".
void PublishJunkChannel(const std::string& channel, const std::string& time, const std::string& more = "") {
  const std::string junk = "this is not a 7z archive";
  const std::string md5 = LowerAscii(Digests().Md5OfBytes(junk));
  EnsureFolderFor(test::Www(channel + "\\"));
  WriteWholeFile(test::Www(channel + "\\setup.update"), "{\"time\":\"" + time + "\"" + more +
                                                            ",\"7z\":{\"001\":{\"md5\":\"" + md5 + "\",\"size\":" +
                                                            std::to_string(junk.size()) + "}}}");
  WriteWholeFile(test::Www(channel + "\\" + time + "_setup.7z.001"), junk);
}

// The channel "broken": a "package" that is not an archive, but matches its list.
constexpr char kBrokenStamp[] = "1766000000030";
void PublishBrokenChannel() { PublishJunkChannel("broken", kBrokenStamp); }

int RequestCount(const std::string& path) {
  return std::atoi(HttpRequest(test::ServerBase() + "_/count?path=" + path).c_str());
}

std::string LastMessages(const std::vector<std::string>& scripts, size_t count) {
  const std::string shown = Messages(scripts);
  size_t at = shown.size();
  for (size_t n = 0; n <= count && at > 0; ++n) at = shown.rfind('|', at - 1);
  return at == std::string::npos ? shown : shown.substr(at + 1);
}

// The sample releases as published: channel, stamp.
constexpr char kFirstStamp[] = "1766000000021";
constexpr char kSecondStamp[] = "1766000000022";

// A published release's file index, and the manifest it names (the store's
// object, decoded into `scratch`).
std::string IndexedManifest(const std::string& channel, const std::string& time, const std::string& scratch,
                            FileIndex& index) {
  EXPECT_TRUE(ParseFileIndex(ReadWholeFile(test::Www(channel + "\\" + time + ".files")), index));
  const std::string decoded = scratch + "manifest.decoded";
  EXPECT_TRUE(DecodeXzFile(test::Www(channel + "\\files\\" + index.manifest.name), decoded, index.manifest.size));
  return ReadWholeFile(decoded);
}

// The member `key` of a JSON object text, from its opening brace to its
// closing one (the lists and indexes hold no braces inside strings).
std::pair<size_t, size_t> ObjectMember(const std::string& text, const std::string& key) {
  const size_t at = text.find("\"" + key + "\":{");
  const size_t end = at == std::string::npos ? at : text.find('}', at);
  EXPECT_NE(end, std::string::npos) << key;
  const size_t begin = at + key.size() + 3;
  return {begin, end + 1 - begin};
}

// The channel "mixed": the second release's volumes, and a file index whose
// manifest is that release's with one path changed: what the run is planned
// on is not what the volumes hold.
void PublishMixedChannel(const std::string& scratch) {
  EnsureFolderFor(test::Www("mixed\\files\\"));
  for (int n = 1; PathExists(test::Www("v2\\" + std::string(kSecondStamp) + "_setup.7z.00" + std::to_string(n))); ++n) {
    const std::string volume = std::string(kSecondStamp) + "_setup.7z.00" + std::to_string(n);
    ASSERT_TRUE(CopyFileA(test::Www("v2\\" + volume).c_str(), test::Www("mixed\\" + volume).c_str(), FALSE));
  }
  FileIndex index;
  std::string manifest = IndexedManifest("v2", kSecondStamp, scratch, index);
  const size_t skin = manifest.find("skin.dat\"");
  ASSERT_NE(skin, std::string::npos);
  manifest.replace(skin, 4, "skin2");
  const std::string sha = LowerAscii(Sha256OfBytes(manifest));
  ASSERT_TRUE(WriteWholeFile(test::Www("mixed\\files\\" + sha), manifest));
  std::string indexText = ReadWholeFile(test::Www("v2\\" + std::string(kSecondStamp) + ".files"));
  const auto [at, length] = ObjectMember(indexText, "manifest");
  const std::string size = std::to_string(manifest.size());
  indexText.replace(at, length, "{\"s\":" + size + ",\"h\":\"" + sha + "\",\"o\":\"" + sha + "\",\"z\":" + size + "}");
  ASSERT_TRUE(WriteWholeFile(test::Www("mixed\\" + std::string(kSecondStamp) + ".files"), indexText));
  std::string list = ReadWholeFile(test::Www("v2\\setup.update"));
  const auto [filesAt, filesLength] = ObjectMember(list, "files");
  list.replace(filesAt, filesLength, "{\"name\":\"" + std::string(kSecondStamp) + ".files\",\"size\":" +
                                         std::to_string(indexText.size()) + ",\"sha256\":\"" +
                                         LowerAscii(Sha256OfBytes(indexText)) + "\"}");
  ASSERT_TRUE(WriteWholeFile(test::Www("mixed\\setup.update"), list));
}

// The program (or library) of a release that its volumes hold last: the
// archiver packs them in a block of their own, after the other files, by
// name.
std::string LastProgramOf(const std::string& channel, const std::string& time, const std::string& scratch) {
  FileIndex index;
  IndexedManifest(channel, time, scratch, index);
  std::string last;
  for (const auto& [member, file] : index.files) {
    const std::string ext = LowerAscii(FileExtension(file.storedName));
    if ((ext == ".exe" || ext == ".dll") && file.storedName > last) last = file.storedName;
  }
  EXPECT_FALSE(last.empty());
  return last;
}

// Two servers, the first dead: the second serves the whole run, and the page
// names it after the list and download messages.
TEST_F(InstallTest, TheSecondServerServesWhenTheFirstIsDead) {
  ctx.baseUrl = "https://127.0.0.1:1/;" + test::ServerBase();  // nothing listens on port 1
  ServerChoice servers(ctx.baseUrl);
  ctx.servers = &servers;
  StandInPage log;
  ASSERT_TRUE(Run(log));
  const std::string shown = Messages(log.scripts);
  const std::string host = " [localhost:" + test::EnvironmentText("ZIR_TEST_HTTPS_PORT") + "]";
  EXPECT_NE(shown.find("正在拉取列表..." + host + "|"), std::string::npos) << shown;
  EXPECT_NE(shown.find("正在下载文件(1/"), std::string::npos) << shown;
  EXPECT_NE(shown.find(")..." + host + "|"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("安装完成" + host), std::string::npos) << shown;
  EXPECT_TRUE(PathExists(Inst("服务端")));
  ctx.servers = nullptr;
}

void SetFault(const std::string& path, const std::string& rule) {
  HttpRequest(test::ServerBase() + "_/fault?path=" + path + "&" + rule);
}

// The server path of the volume of a published channel that a run fetches
// last: the volumes before it (the archive's end header among them) are
// being extracted while it is still on its way.
std::string LastFetchedVolume(const std::string& channel, const std::string& stamp) {
  const auto name = [&](size_t number) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "%03u", static_cast<unsigned>(number));
    return stamp + "_setup.7z." + suffix;
  };
  std::vector<uint64_t> sizes;
  while (PathExists(test::Www(channel + "\\" + name(sizes.size() + 1))))
    sizes.push_back(ReadWholeFile(test::Www(channel + "\\" + name(sizes.size() + 1))).size());
  EXPECT_GE(sizes.size(), 3u) << "too few volumes for any to extract while another is on its way";
  const std::string first = ReadWholeFile(test::Www(channel + "\\" + name(1)));
  return "/" + channel + "/" + name(VolumeFetchOrder(first.substr(0, kArchiveStartHeaderSize), sizes).back() + 1);
}

TEST_F(InstallTest, FailuresLeaveTheWindowOpenAndTheInstallationUntouched) {
  PublishBrokenChannel();
  const std::string lastVolume = LastFetchedVolume("small", "1766000000021");
  struct Case {
    const char* channel;
    const char* message;
    std::string failing;  // a volume that keeps failing
    bool folderLeft;      // the installation's folder stays (with temp\)
  } cases[] = {
      // The extraction is under way when the download fails: a first
      // install leaves no folder behind all the same.
      {"small", "安装失败,下载文件失败", lastVolume, false},
      {"broken", "安装失败,提取文件失败", "", true},
      {"missing", "安装失败,拉取列表失败", "", true},
  };
  for (const Case& c : cases) {
    ctx.channel = c.channel;
    if (!c.failing.empty()) SetFault(c.failing, "status=500");
    StandInPage log;
    EXPECT_FALSE(Run(log)) << c.channel;
    if (!c.failing.empty()) SetFault(c.failing, "clear=1");
    const std::string shown = Messages(log.scripts);
    EXPECT_EQ(shown.substr(shown.size() - std::string(c.message).size() - 4), "%0|" + std::string(c.message) + "|")
        << shown;
    EXPECT_FALSE(log.closeRequested);
    EXPECT_EQ(RegValue("InstallLocation"), "<none>");
    EXPECT_FALSE(PathExists(Inst("服务端")));
    if (!c.folderLeft) EXPECT_FALSE(PathExists(ctx.installFolder)) << c.channel;
  }
}

TEST_F(InstallTest, AnUpdateThatCannotBeExtractedPlacesNothingAndKeepsItsDownload) {
  StandInPage first;
  ASSERT_TRUE(Run(first));
  ASSERT_TRUE(PathExists(ctx.tempFolder + "md5.update"));
  RegDeleteKeyA(HKEY_CURRENT_USER, kUninstallKeyPath);

  // The next release's volume arrives intact but does not extract: the
  // manifest of the earlier run must not stand in for the new one.
  PublishBrokenChannel();
  ctx.channel = "broken";
  StandInPage second;
  EXPECT_FALSE(Run(second));
  EXPECT_EQ(LastMessages(second.scripts, 2), "%0|安装失败,提取文件失败|") << Messages(second.scripts);
  EXPECT_FALSE(second.closeRequested);
  EXPECT_FALSE(PathExists(ctx.tempFolder + "md5.update")) << "the earlier manifest is gone";
  EXPECT_TRUE(PathExists(ownFolder + "cache\\" + kBrokenStamp + "_setup.7z.001"))
      << "the verified volume stays for the next run";
  EXPECT_EQ(RegValue("InstallLocation"), "<none>");
}

TEST_F(InstallTest, AFileThatCannotBePlacedFailsTheRunAndRegistersNothing) {
  // A folder stands where the package's "ktupdate.dat" goes.
  ASSERT_TRUE(EnsureFolderFor(Inst("ktupdate.dat\\")));
  StandInPage log;
  EXPECT_FALSE(Run(log));
  EXPECT_EQ(LastMessages(log.scripts, 2), "%0|安装失败,安装文件失败|") << Messages(log.scripts);
  EXPECT_FALSE(log.closeRequested);
  EXPECT_EQ(RegValue("InstallLocation"), "<none>");
  EXPECT_FALSE(PathExists(ctx.desktopFolder + L(kServerShortcutUtf8)));
  EXPECT_FALSE(PathExists(Inst("Uninstall.lnk")));
  EXPECT_TRUE(PathExists(ownFolder + "cache")) << "the downloads stay for the next run";
  // The programs, placed first, went again with everything else the run
  // made; what was there before stays.
  EXPECT_FALSE(PathExists(Inst("服务端\\KTCoreServer.exe")));
  EXPECT_TRUE(FolderExists(Inst("ktupdate.dat")));
  EXPECT_FALSE(PathExists(Inst("install.journal")));
}

// What a run may have changed: every file and folder of the installation
// (temp\ aside, the run's scratch; "*.run" aside, the programs' own notes
// when they start) with its MD5, the uninstall entry, the desktop
// shortcuts.
test::Picture Snapshot(const InstallContext& context) {
  test::Picture seen;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    const std::string rel = folders.back();
    folders.pop_back();
    WIN32_FIND_DATAA fd{};
    UniqueFind find(FindFirstFileA((context.installFolder + rel + "*").c_str(), &fd));
    if (!find.valid()) continue;
    do {
      const std::string name = fd.cFileName;
      if (name == "." || name == ".." || (rel.empty() && LowerAscii(name) == "temp")) continue;
      if (LowerAscii(FileExtension(name)) == ".run") continue;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        seen[rel + name + "\\"] = "<folder>";
        folders.push_back(rel + name + "\\");
      } else {
        seen[rel + name] = Digests().Md5OfFile(context.installFolder + rel + name);
      }
    } while (FindNextFileA(find.get(), &fd));
  }
  for (const char* value : kUninstallValueNames) seen[std::string("registry:") + value] = RegValue(value);
  for (const char* link : {kServerShortcutUtf8, kConsoleShortcutUtf8})
    seen[std::string("desktop:") + link] = Digests().Md5OfFile(context.desktopFolder + L(link));
  return seen;
}

// An update that fails, wherever it fails, leaves the installation as it
// was, byte for byte, with its uninstall entry and shortcuts, and the
// server it ended running again.
TEST_F(InstallTest, AnUpdateThatFailsAnywhereLeavesThePreviousRelease) {
  StandInPage first;
  ASSERT_TRUE(Run(first));
  PublishBrokenChannel();
  // A web file of the release that a folder now blocks: the web pass fails
  // on it, after the digest it publishes first.
  const std::string webFile = [&] {
    WIN32_FIND_DATAA fd{};
    UniqueFind find(FindFirstFileA((ctx.webUpdateFolder + "*.html").c_str(), &fd));
    return find.valid() ? ctx.webUpdateFolder + fd.cFileName : std::string();
  }();
  ASSERT_FALSE(webFile.empty());
  PublishMixedChannel(scratch.path() + "\\");
  const std::string placedIndex = ctx.installFolder + kPlacementIndexFile;
  const std::string asideIndex = scratch / "placed.index.aside";
  const auto indexAside = [&] { MoveFileExA(placedIndex.c_str(), asideIndex.c_str(), MOVEFILE_REPLACE_EXISTING); };
  const auto indexBack = [&] { MoveFileExA(asideIndex.c_str(), placedIndex.c_str(), MOVEFILE_REPLACE_EXISTING); };
  // A folder where the archiver would write the release's last file.
  const std::string blockedProgram = ctx.tempFolder + LastProgramOf("v2", kSecondStamp, scratch.path() + "\\");

  UniqueHandle held;
  const auto hold = [&held](const std::string& path) {
    held.reset(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  };
  const auto blockWebFile = [&] {
    DeleteFileA(webFile.c_str());
    CreateDirectoryA(webFile.c_str(), nullptr);
  };
  const auto unblockWebFile = [&] {
    RemoveDirectoryA(webFile.c_str());
    CopyFileA((ctx.tempFolder + FileNameOf(webFile)).c_str(), webFile.c_str(), FALSE);
  };
  struct Case {
    const char* what;
    const char* channel;
    std::function<void()> arrange;  // before the picture is taken
    const char* trigger;            // the page message at which `act` runs
    std::function<void()> act;
    const char* message;            // the failure shown; null: closing shows none
    std::function<void()> tidy;
  } cases[] = {
      {"no list", "missing", nullptr, nullptr, nullptr, "安装失败,拉取列表失败", nullptr},
      {"no extraction", "broken", nullptr, nullptr, nullptr, "安装失败,提取文件失败", nullptr},
      {"closing as placement begins", "v2", nullptr, "正在安装...", [&] { closing.Set(); }, nullptr, nullptr},
      {"a held library in the middle of the install pass", "v2", nullptr, "正在安装...",
       [&] { hold(Inst("KTCoreClient\\plugin.dll")); }, "安装失败,安装文件失败", nullptr},
      {"closing between the passes", "v2", nullptr, "正在配置...", [&] { closing.Set(); }, nullptr, nullptr},
      {"a blocked file in the web pass", "v2", blockWebFile, nullptr, nullptr, "安装失败,安装文件失败",
       unblockWebFile},
      {"a held client configuration while registering", "v2", nullptr, "正在配置...",
       [&] { hold(Inst("KTCoreBar\\config.ini")); }, "安装失败,安装文件失败", nullptr},

      {"too little free space", "v2", [&] { ctx.spareBytes = uint64_t{1} << 62; }, nullptr, nullptr,
       "安装失败,磁盘空间不足", [&] { ctx.spareBytes = kSpareBytes; }},
      // The volumes serve these (no placement index vouches for the
      // installation), planned on the file index's manifest and placed
      // while they extract.
      {"an extraction that fails after files were placed", "v2",
       [&] {
         indexAside();
         EnsureFolderFor(blockedProgram + "\\");
       },
       nullptr, nullptr, "安装失败,提取文件失败",
       [&] {
         RemoveDirectoryA(blockedProgram.c_str());
         indexBack();
       }},
      {"volumes whose manifest is not the file index's", "mixed", indexAside, nullptr, nullptr,
       "安装失败,提取文件失败", indexBack},
      {"a volume that keeps failing while the ones before it extract", "small2",
       [&] { SetFault(LastFetchedVolume("small2", "1766000000022"), "status=500"); }, nullptr, nullptr,
       "安装失败,下载文件失败", [&] { SetFault(LastFetchedVolume("small2", "1766000000022"), "clear=1"); }},
  };
  const std::string serverNote = Inst("服务端\\KTCoreServer.run");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartedProcesses procs;
    DeleteFileA(serverNote.c_str());
    ASSERT_GT(procs.Start(Inst("服务端\\KTCoreServer.exe")), 0);
    // The server announces itself once it runs (a loaded machine may take
    // many seconds to start a Wine process).
    for (int i = 0; i < kServerNoteTries && !PathExists(serverNote); ++i) Sleep(kServerNotePollMs);
    if (c.arrange) c.arrange();
    const auto before = Snapshot(ctx);
    ctx.channel = c.channel;
    StandInPage log;
    log.onScript = [&](const std::string& script) {
      if (c.trigger && script.find(c.trigger) != std::string::npos) c.act();
    };
    EXPECT_FALSE(Run(log));
    held.reset();
    closing.Reset();
    if (c.message)
      EXPECT_EQ(LastMessages(log.scripts, 2), "%0|" + std::string(c.message) + "|") << Messages(log.scripts);
    EXPECT_FALSE(log.closeRequested);
    EXPECT_EQ(Differences(before, Snapshot(ctx)), "");
    // The server runs, from its old file (ended and started again, or never
    // ended at all); one the undo started again announces itself anew.
    EXPECT_GT(FindProcess("KTCoreServer.exe", ctx.installFolder), 0);
    for (int i = 0; i < kServerNoteTries && ReadWholeFile(serverNote).find("version=1.0.0.0") == std::string::npos;
         ++i)
      Sleep(kServerNotePollMs);
    EXPECT_NE(ReadWholeFile(serverNote).find("version=1.0.0.0"), std::string::npos);
    TerminateProcesses("KTCoreServer.exe", ctx.installFolder, 0, GetCurrentProcessId());
    if (c.tidy) c.tidy();
  }
}

// An entry is placed as soon as the archiver has reported its file, while
// the package is still extracting: the extraction is held at the first
// reported file that an entry needs until that entry is placed, and goes on
// writing files after it.
TEST_F(InstallTest, EntriesArePlacedWhileThePackageStillExtracts) {
  ASSERT_TRUE(DeployArchiver(ctx));
  FileIndex index;
  const std::string manifest = IndexedManifest("r", kFirstStamp, scratch.path() + "\\", index);
  std::vector<FileEntry> queue, web;
  ASSERT_TRUE(ReadManifest(ctx, manifest, queue, web));
  std::set<std::string> sources;
  for (const FileEntry& e : queue)
    if (e.type == "f") sources.insert(LowerAscii(e.source));
  WrittenFiles written;
  written.SpreadFrom(ctx.tempFolder, "md5.update");
  InstallContext placing = ctx;
  placing.extracted = &written;
  UniqueHandle placedOne(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  PlacementFeed feed(placing, queue, false, [&](const FileEntry& e, const Result& r) {
    EXPECT_TRUE(r) << r.Describe();
    if (e.type == "f") SetEvent(placedOne.get());
    return true;
  });
  bool waited = false, placedInTime = false;
  size_t writtenWhenPlaced = 0;
  written.OnComplete([&](const std::string& path, const std::string&) {
    const bool taken = feed.Completed(path);
    if (waited || !sources.count(LowerAscii(path))) return taken;
    waited = true;
    placedInTime = WaitForSingleObject(placedOne.get(), 60000) == WAIT_OBJECT_0;
    writtenWhenPlaced = written.size();
    return taken;
  });
  const Result extracted =
      ExtractArchive(nullptr, test::Www("r\\" + std::string(kFirstStamp) + "_setup.7z.001"), ctx.tempFolder,
                     kArchiverSwitches, nullptr, nullptr, &written);
  ASSERT_TRUE(extracted) << extracted.Describe();
  EXPECT_TRUE(feed.Stop());
  EXPECT_TRUE(placedInTime);
  EXPECT_GT(written.size(), writtenWhenPlaced) << "nothing was extracted after the first placement";
  for (size_t k = 0; k < queue.size(); ++k)
    if (feed.Handled()[k] && queue[k].type == "f")
      EXPECT_EQ(LowerAscii(Digests().Md5OfFile(queue[k].target)), queue[k].md5) << queue[k].name;
}

// A file that rotted on disk keeps the size, time and file ID the index
// knows it by: an ordinary run trusts the index and leaves it; a repair run
// hashes every file and puts it right.
TEST_F(InstallTest, RepairReplacesAFileTheIndexStillVouchesFor) {
  StandInPage first;
  ASSERT_TRUE(Run(first));
  const std::string console = Inst("控制台\\KTCoreConsole.exe");
  const std::string good = Digests().Md5OfFile(console);
  {
    UniqueHandle file(
        CreateFileA(console.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.valid());
    FILETIME written{};
    ASSERT_TRUE(GetFileTime(file.get(), nullptr, nullptr, &written));
    SetFilePointer(file.get(), 200, nullptr, FILE_BEGIN);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file.get(), "ROT", 3, &done, nullptr));
    ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &written));
  }
  ASSERT_NE(Digests().Md5OfFile(console), good);
  for (bool repair : {false, true}) {
    ctx.repair = repair;
    StandInPage log;
    ASSERT_TRUE(Run(log));
    EXPECT_EQ(Digests().Md5OfFile(console) == good, repair) << (repair ? "repaired" : "trusted");
  }
}

// The uninstall entry runs the installation's own copy of the installer: a
// run that cannot make that copy has not installed anything usable.
TEST_F(InstallTest, AFailedRegistrationStepFailsTheRun) {
  ctx.exeFileName = "not-there.exe";
  StandInPage log;
  EXPECT_FALSE(Run(log));
  EXPECT_EQ(LastMessages(log.scripts, 2), "%0|安装失败,安装文件失败|") << Messages(log.scripts);
  EXPECT_FALSE(log.closeRequested);
  EXPECT_EQ(RegValue("InstallLocation"), "<none>");
  // Undone like any other failure: the files placed before it went again.
  EXPECT_FALSE(PathExists(Inst("服务端\\KTCoreServer.exe")));
  EXPECT_FALSE(PathExists(Inst("install.journal")));
}

// A server (or a mirror) that serves an older signed list with its old
// volumes would take the café back a release: the list is refused before
// any volume is asked for, and the installation stays as it was.
TEST_F(InstallTest, AListOlderThanTheInstalledReleaseIsRefused) {
  ctx.channel = "v2";
  StandInPage newer;
  ASSERT_TRUE(Run(newer));
  const std::string record = ReadWholeFile(Inst("installed.release"));
  EXPECT_EQ(record, "time=1766000000022\r\nchannel=v2\r\n");
  const std::string serverMd5 = Digests().Md5OfFile(Inst("服务端\\KTCoreServer.exe"));

  ctx.channel = "r";
  const int volumeRequests = RequestCount("/r/1766000000021_setup.7z.001");
  StandInPage older;
  EXPECT_FALSE(Run(older));
  EXPECT_EQ(LastMessages(older.scripts, 2), "%0|安装失败,服务器上的版本比已安装的旧|") << Messages(older.scripts);
  EXPECT_FALSE(older.closeRequested);
  EXPECT_EQ(RequestCount("/r/1766000000021_setup.7z.001"), volumeRequests);
  EXPECT_EQ(Digests().Md5OfFile(Inst("服务端\\KTCoreServer.exe")), serverMd5);
  EXPECT_EQ(RegValue("DisplayVersion"), "2.0.0.0");
  EXPECT_EQ(Ini(Inst("config.ini"), "server", "v"), "v2");
  EXPECT_EQ(ReadWholeFile(Inst("installed.release")), record);

  // The same release again is a re-run.
  ctx.channel = "v2";
  StandInPage again;
  EXPECT_TRUE(Run(again)) << Messages(again.scripts);
}

// A list past the expiry it carries is refused before any volume, and
// nothing is made of the installation.
TEST_F(InstallTest, AnExpiredListIsRefused) {
  PublishJunkChannel("stale", "20261231", ",\"expires\":\"1000\"");
  ctx.channel = "stale";
  StandInPage log;
  EXPECT_FALSE(Run(log));
  EXPECT_EQ(LastMessages(log.scripts, 2), "%0|安装失败,服务器上的版本已过期|") << Messages(log.scripts);
  EXPECT_EQ(RequestCount("/stale/20261231_setup.7z.001"), 0);
  EXPECT_FALSE(PathExists(ctx.installFolder));
  EXPECT_EQ(RegValue("InstallLocation"), "<none>");
}

// Between a volume's check and its extraction nobody can swap it: the
// attempt to put another release's volume in its place fails, and what is
// installed is the checked release.
TEST_F(InstallTest, AVolumeReplacedAfterItsCheckDoesNotReachTheInstallation) {
  const std::string volume = ownFolder + "cache\\1766000000021_setup.7z.001";
  const std::string other = scratch / "other.001";
  ASSERT_TRUE(CopyFileA(test::Www("v2\\1766000000022_setup.7z.001").c_str(), other.c_str(), FALSE));
  bool tried = false, replaced = false, overwritten = false;
  StandInPage log;
  log.onScript = [&](const std::string& script) {
    if (tried || script.find("正在提取文件...") == std::string::npos) return;
    tried = true;
    replaced = MoveFileExA(other.c_str(), volume.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
    overwritten = CopyFileA(test::Www("v2\\1766000000022_setup.7z.001").c_str(), volume.c_str(), FALSE) != FALSE;
  };
  ASSERT_TRUE(Run(log)) << Messages(log.scripts);
  ASSERT_TRUE(tried);
  EXPECT_FALSE(replaced);
  EXPECT_FALSE(overwritten);
  EXPECT_EQ(RegValue("DisplayVersion"), "1.0.0.0");
  EXPECT_NE(ReadWholeFile(Inst("plugins\\tools\\version.txt")).find("1.0.0.0"), std::string::npos);
}

TEST_F(InstallTest, ClosingDuringTheInstallPassStopsBeforeTheNextEntry) {
  StandInPage log;
  log.onScript = [this](const std::string& script) {
    if (script.find("正在安装...") != std::string::npos) closing.Set();
  };
  EXPECT_FALSE(Run(log));
  EXPECT_FALSE(log.closeRequested);
  EXPECT_FALSE(PathExists(Inst("服务端\\KTCoreServer.exe")));
  EXPECT_EQ(RegValue("InstallLocation"), "<none>");
  EXPECT_FALSE(PathExists(ctx.desktopFolder + L(kServerShortcutUtf8)));
  EXPECT_FALSE(PathExists(Inst("KTCoreClient\\config.ini")));
  // The run left its downloads for the next one.
  EXPECT_TRUE(PathExists(ownFolder + "cache"));
  closing.Reset();
}

}  // namespace
}  // namespace zir
