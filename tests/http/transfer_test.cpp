// HttpRequest, SingleTransfer and TransferHandle against the local test
// server (run-transfer-test.sh starts it and passes the ports).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "curl_api.h"
#include "handles.h"
#include "http_request.h"
#include "system_roots.h"
#include "test_support.h"
#include "transfer_handle.h"

namespace zir {
namespace {

// HttpRequest speaks HTTPS only; the plain listener is there to show what it
// refuses, and for the TransferHandle tests (the wrapper speaks whatever
// libcurl speaks: the rule belongs to the request routine).
std::string Http(const std::string& path) { return "http://127.0.0.1:" + test::EnvironmentText("ZIR_HTTP_PORT") + path; }
std::string Https(const std::string& path) { return "https://localhost:" + test::EnvironmentText("ZIR_HTTPS_PORT") + path; }

std::string TempPath(const char* name) {
  char folder[MAX_PATH];
  GetTempPathA(MAX_PATH, folder);
  return std::string(folder) + name;
}

std::string ReadWholeFile(const std::string& path) {
  std::string out;
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) return out;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(f, chunk, sizeof(chunk), &got, nullptr) && got) out.append(chunk, got);
  CloseHandle(f);
  return out;
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(f);
}

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_FALSE(test::EnvironmentText("ZIR_HTTP_PORT").empty()) << "run through run-transfer-test.sh";
    ASSERT_TRUE(CurlGlobalInit());
  }
  void TearDown() override { CurlGlobalCleanup(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Clears a path's fault rule and request count on the server.
void ResetPath(const std::string& path) { HttpRequest(Https("/_/fault?clear=1&path=" + path)); }
void SetFault(const std::string& path, const std::string& rule) {
  ASSERT_EQ(HttpRequest(Https("/_/fault?path=" + path + "&" + rule)), "ok\n");
}
int RequestCount(const std::string& path) { return std::atoi(HttpRequest(Https("/_/count?path=" + path)).c_str()); }
// Body bytes the server has sent for a path since its rule was last set.
int64_t BytesSent(const std::string& path) {
  return std::atoll(HttpRequest(Https("/_/sent?path=" + path)).c_str());
}

TEST(HttpRequest, GetsABodyAndNormalisesTheUrl) {
  int32_t status = 0;
  std::string headers;
  EXPECT_EQ(HttpRequest(Https("/hello.txt"), {.statusCode = &status, .responseHeaders = &headers}), "hello\n");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(headers.rfind("HTTP/1.1 200", 0), 0u) << headers;
  // No scheme and no path: https://host:port/ is asked for (the root is no file: 404).
  EXPECT_EQ(HttpRequest("localhost:" + test::EnvironmentText("ZIR_HTTPS_PORT"), {.requireSuccess = false, .statusCode = &status}),
            "not found\n");
  EXPECT_EQ(status, 404);
}

TEST(HttpRequest, FollowsEveryRedirectFormCarryingCookies) {
  for (const char* form : {"absolute", "scheme", "root", "relative"}) {
    for (const char* code : {"301", "302", "303", "307"}) {
      SCOPED_TRACE(std::string(form) + " " + code);
      int32_t status = 0;
      std::string merged;
      const std::string body =
          HttpRequest(Https("/_/chain/3?form=" + std::string(form) + "&code=" + code),
                      {.cookies = "start=0", .statusCode = &status, .mergedCookies = &merged});
      EXPECT_EQ(body, "chain end\ncookie: hop1=1; hop2=1; hop3=1; start=0\n");
      EXPECT_EQ(status, 200);
      EXPECT_EQ(merged, "hop1=1; hop2=1; hop3=1; start=0");
    }
  }
}

TEST(HttpRequest, RedirectLoopStopsAtTheCapWithTheLastAnswer) {
  ResetPath("/_/loop");
  int32_t status = 0;
  EXPECT_EQ(HttpRequest(Https("/_/loop"), {.requireSuccess = false, .statusCode = &status}), "loop\n");
  EXPECT_EQ(status, 302);
  EXPECT_EQ(RequestCount("/_/loop"), 1 + kMaxRedirects);
  EXPECT_EQ(HttpRequest(Https("/_/loop")), "");  // a 3xx is no success
  // Without following, the 3xx answer itself is the result.
  EXPECT_EQ(HttpRequest(Https("/_/loop"), {.followRedirects = false, .requireSuccess = false}), "loop\n");
  EXPECT_EQ(HttpRequest(Https("/_/loop"), {.followRedirects = false}), "");
  // A 3xx without Location stops with that answer.
  EXPECT_EQ(HttpRequest(Https("/_/status/302"), {.requireSuccess = false, .statusCode = &status}), "status 302\n");
}

TEST(HttpRequest, SpeaksOnlyHttps) {
  // Neither a plain URL nor a redirect out of HTTPS reaches the plain server.
  const std::string target = "/_/status/201";
  ResetPath(target);
  int32_t status = 0;
  EXPECT_EQ(HttpRequest(Http(target), {.statusCode = &status}), "");
  EXPECT_EQ(status, 0);
  TransferHandle escaper;
  EXPECT_EQ(HttpRequest(Https("/_/redirect?to=" + escaper.Escape(Http(target))), {.statusCode = &status}), "");
  EXPECT_EQ(status, 302);  // the last exchange that took place
  EXPECT_EQ(RequestCount(target), 0);
}

TEST(HttpRequest, LocationIsFoundOnlyAtTheStartOfAHeaderLine) {
  int32_t status = 0;
  // Content-Location alone is no redirect target: the 302 itself is the answer.
  EXPECT_EQ(HttpRequest(Https("/_/redirect?content=/hello.txt"), {.requireSuccess = false, .statusCode = &status}),
            "redirect\n");
  EXPECT_EQ(status, 302);
  // With both (Content-Location first), the Location line leads.
  EXPECT_EQ(HttpRequest(Https("/_/redirect?content=/_/status/404&to=/hello.txt")), "hello\n");
}

TEST(HttpRequest, RedirectedPostContinuesAsGetWithoutBody) {
  const std::string echo = HttpRequest(Https("/_/redirect?code=307&to=/_/echo"), {.post = 1, .postData = "abc"});
  EXPECT_EQ(echo.rfind("GET /_/echo HTTP/1.1\r\n", 0), 0u) << echo;
  EXPECT_EQ(echo.find("abc"), std::string::npos);
  const std::string direct = HttpRequest(Https("/_/echo"), {.post = 1, .postData = std::string("a\0b", 3)});
  EXPECT_EQ(direct.rfind("POST /_/echo", 0), 0u);
  EXPECT_EQ(direct.substr(direct.size() - 3), std::string("a\0b", 3));
  // An empty POST body is sent as an empty body, not taken from elsewhere.
  const std::string empty = HttpRequest(Https("/_/echo"), {.post = 1});
  EXPECT_NE(empty.find("Content-Length: 0\r\n"), std::string::npos) << empty;
}

TEST(HttpRequest, RequireSuccessAndTheOutputFile) {
  int32_t status = 0;
  EXPECT_EQ(HttpRequest(Https("/_/status/404"), {.statusCode = &status}), "");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(HttpRequest(Https("/_/status/404"), {.requireSuccess = false}), "status 404\n");
  EXPECT_EQ(HttpRequest(Https("/_/status/204"), {.statusCode = &status}), "");  // empty body looks like failure
  EXPECT_EQ(status, 204);

  const std::string path = TempPath("zir_http_output.bin");
  EXPECT_EQ(HttpRequest(Https("/_/status/404"), {.outputFile = path}), "");
  EXPECT_EQ(HttpRequest(Https("/_/status/404"), {.requireSuccess = false, .outputFile = path}),
            std::string(1, kSavedToFile));
  EXPECT_EQ(ReadWholeFile(path), "status 404\n");
  // The redirect's own (longer) body goes to the file first; the final
  // answer must rewrite it from the start.
  const std::string result = HttpRequest(Https("/_/redirect?to=/hello.txt"), {.outputFile = "  " + path + " "});
  EXPECT_TRUE(SavedToFile(result));
  EXPECT_EQ(ReadWholeFile(path), "hello\n");
  // A disk that fills up mid-download is a failure, not a saved file
  // (Wine maps Z: to the Linux root, and /dev/full refuses every write).
  HANDLE full = CreateFileA("Z:\\dev\\full", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(full, INVALID_HANDLE_VALUE);  // it opens: only the writes fail
  CloseHandle(full);
  EXPECT_EQ(HttpRequest(Https("/_/big?size=3000000"), {.outputFile = "Z:\\dev\\full"}), "");
  // A file that cannot be opened fails before any exchange.
  EXPECT_EQ(HttpRequest(Https("/hello.txt"), {.outputFile = TempPath("no_such_folder\\x.bin")}), "");
  DeleteFileA(path.c_str());
}

TEST(HttpRequest, InMemoryBodiesAreBounded) {
  const std::string oneMiB = std::to_string(1 << 20);
  EXPECT_EQ(HttpRequest(Https("/_/big?size=" + oneMiB), {.maxBodyBytes = 1 << 20}).size(), 1u << 20);
  EXPECT_EQ(HttpRequest(Https("/_/big?size=" + std::to_string((1 << 20) + 1)), {.maxBodyBytes = 1 << 20}), "");
  // The default bound holds too, and a body bound for a file is not held in memory.
  EXPECT_EQ(HttpRequest(Https("/_/big?size=" + std::to_string(kDefaultMaxBodyBytes + 1))), "");
  const std::string path = TempPath("zir_http_bounded.bin");
  EXPECT_TRUE(SavedToFile(HttpRequest(Https("/_/big?size=3000000"), {.outputFile = path, .maxBodyBytes = 1 << 20})));
  EXPECT_EQ(ReadWholeFile(path).size(), 3000000u);
  DeleteFileA(path.c_str());
}

TEST(HttpRequest, StalledServerFailsWithinTheLowSpeedLimit) {
  // Silent before the answer, and silent after its headers. The long
  // time-out would wait 87 minutes; the (shortened) low-speed limit ends
  // each in about two seconds. The bound below leaves room for a slow machine.
  const DWORD kGenerousBoundMs = 40000;
  for (const char* rule : {"delay=100", "stall=100"}) {
    SCOPED_TRACE(rule);
    SetFault("/stalled.bin", rule);
    const DWORD started = GetTickCount();
    EXPECT_EQ(HttpRequest(Https("/stalled.bin"), {.timeoutMs = -1, .lowSpeedSeconds = 2}), "");
    EXPECT_LT(GetTickCount() - started, kGenerousBoundMs);
  }
  ResetPath("/stalled.bin");
}

struct ProgressLog {
  int64_t total = 0;
  int64_t seen = 0;
  int64_t abortAfter = -1;
  int calls = 0;
};

int RecordProgress(uintptr_t userData, int64_t downloadTotal, int64_t downloaded, int64_t, int64_t) {
  auto* log = reinterpret_cast<ProgressLog*>(userData);
  ++log->calls;
  if (downloadTotal > log->total) log->total = downloadTotal;
  if (downloaded > log->seen) log->seen = downloaded;
  return (log->abortAfter >= 0 && downloaded > log->abortAfter) ? 1 : 0;
}

TEST(HttpRequest, ProgressHandlerSeesTheBytesAndCanAbort) {
  const int64_t size = 8 << 20;
  const std::string path = TempPath("zir_http_progress.bin");
  ProgressLog log;
  const std::string result =
      HttpRequest(Https("/_/big?size=" + std::to_string(size)),
                  {.timeoutMs = -1, .progressHandler = &RecordProgress,
                   .progressData = reinterpret_cast<uintptr_t>(&log), .outputFile = path});
  EXPECT_TRUE(SavedToFile(result));
  EXPECT_EQ(log.total, size);
  EXPECT_EQ(log.seen, size);
  EXPECT_GT(log.calls, 1);
  const std::string saved = ReadWholeFile(path);
  ASSERT_EQ(saved.size(), static_cast<size_t>(size));
  EXPECT_EQ(static_cast<unsigned char>(saved[257]), 1);

  ProgressLog aborting;
  aborting.abortAfter = 1 << 20;
  EXPECT_EQ(HttpRequest(Https("/_/slow?size=4194304&rate=2097152"),
                        {.progressHandler = &RecordProgress, .progressData = reinterpret_cast<uintptr_t>(&aborting),
                         .outputFile = path}),
            "");
  EXPECT_LT(aborting.seen, 4 << 20);
  DeleteFileA(path.c_str());
}

TEST(HttpRequest, TimeOuts) {
  const DWORD started = GetTickCount();
  EXPECT_EQ(HttpRequest(Https("/_/sleep?seconds=6"), {.timeoutMs = 1000}), "");
  EXPECT_LT(GetTickCount() - started, 5000u);
  // 0 means no time-out at all, -1 the long download time-out.
  EXPECT_EQ(HttpRequest(Https("/_/sleep?seconds=1.5"), {.timeoutMs = 0}), "slept\n");
  EXPECT_EQ(HttpRequest(Https("/_/sleep?seconds=1.5"), {.timeoutMs = -1}), "slept\n");
}

TEST(HttpRequest, FailuresLeaveTheOutputsAlone) {
  int32_t status = -5;
  std::string headers = "before";
  // A connection dropped mid-body, and a port nobody listens on.
  EXPECT_EQ(HttpRequest(Https("/_/drop?size=100000&after=1000"), {.statusCode = &status, .responseHeaders = &headers}),
            "");
  EXPECT_EQ(HttpRequest("https://127.0.0.1:1/", {.statusCode = &status, .responseHeaders = &headers}), "");
  EXPECT_EQ(status, -5);
  EXPECT_EQ(headers, "before");
}

TEST(HttpRequest, RequestHeadersRefererAndUserAgent) {
  std::string echo = HttpRequest(Https("/_/echo"), {.referer = "{url}"});
  EXPECT_NE(echo.find("Cache-Control: no-cache\r\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("Pragma: no-cache\r\n"), std::string::npos);
  EXPECT_NE(echo.find("Referer: " + Https("/_/echo") + "\r\n"), std::string::npos);
  EXPECT_NE(echo.find(std::string("User-Agent: ") + kDefaultUserAgent + "\r\n"), std::string::npos);

  echo = HttpRequest(Https("/_/echo"), {.requestHeaders = " cache-control: max-age=0\r\nX-One: 1 ", .userAgent = "ua/1",
                                       .referer = "http://elsewhere/"});
  EXPECT_NE(echo.find("cache-control: max-age=0\r\n"), std::string::npos) << echo;
  EXPECT_EQ(echo.find("no-cache\r\nPragma"), std::string::npos);
  EXPECT_EQ(echo.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(echo.find("Pragma: no-cache\r\n"), std::string::npos);
  EXPECT_NE(echo.find("X-One: 1\r\n"), std::string::npos);
  EXPECT_NE(echo.find("User-Agent: ua/1\r\n"), std::string::npos);
  EXPECT_NE(echo.find("Referer: http://elsewhere/\r\n"), std::string::npos);

  echo = HttpRequest(Https("/_/echo"), {.noCache = false});
  EXPECT_EQ(echo.find("no-cache"), std::string::npos);
  // "{url}" follows the redirect to the new URL.
  echo = HttpRequest(Https("/_/redirect?to=/_/echo"), {.referer = "{url}"});
  EXPECT_NE(echo.find("Referer: " + Https("/_/echo") + "\r\n"), std::string::npos) << echo;
}

TEST(HttpRequest, SetCookieLinesComeBackCompleted) {
  std::string lines, merged;
  const std::string body = HttpRequest(Https("/_/cookies/x?set=a%3D1%3B%20Path%3D%2F&set=b%3D2"),
                                       {.cookies = "b=0; c=3", .responseCookies = &lines, .mergedCookies = &merged});
  EXPECT_EQ(body, "cookie: b=0; c=3\n");
  EXPECT_EQ(lines, "Set-Cookie: a=1; Path=/; domain=localhost:" + test::EnvironmentText("ZIR_HTTPS_PORT") +
                       "\r\nSet-Cookie: b=2; domain=localhost:" + test::EnvironmentText("ZIR_HTTPS_PORT") + "; path=_/cookies");
  EXPECT_EQ(merged, "a=1; b=2; c=3");

  // libcurl's own cookie store, read and written through cookieFile.
  const std::string jar = TempPath("zir_http_cookies.txt");
  DeleteFileA(jar.c_str());
  HttpRequest(Https("/_/cookies?set=kept%3Dyes%3B%20Path%3D%2F"), {.cookieFile = jar});
  EXPECT_EQ(HttpRequest(Https("/_/cookies"), {.cookieFile = " " + jar}), "cookie: kept=yes\n");
  DeleteFileA(jar.c_str());
}

TEST(HttpRequest, MultipartForms) {
  const std::string file1 = TempPath("zir_form_one.txt");
  const std::string file2 = TempPath("zir_form_two.txt");
  WriteWholeFile(file1, "first file");
  WriteWholeFile(file2, "second");
  const std::string lines =
      HttpRequest(Https("/_/multipart"),
                  {.post = 1, .fileForm = " up=" + file1 + "," + file2, .dataForm = "a=1,b=two,skipped,c=3=x"});
  EXPECT_NE(lines.find("name=a; filename=; length=1;"), std::string::npos) << lines;
  EXPECT_NE(lines.find("name=b; filename=; length=3;"), std::string::npos);
  EXPECT_NE(lines.find("name=c; filename=; length=1;"), std::string::npos);
  EXPECT_EQ(lines.find("skipped"), std::string::npos);
  EXPECT_NE(lines.find("name=up; filename=zir_form_one.txt; length=10;"), std::string::npos);
  EXPECT_NE(lines.find("name=file; filename=zir_form_two.txt; length=6; md5=a2b8ed3e3e3f5ee9d8e7cd5e9ba7b9e3"),
            std::string::npos - 1);
  EXPECT_NE(lines.find("name=file; filename=zir_form_two.txt; length=6;"), std::string::npos);
  DeleteFileA(file1.c_str());
  DeleteFileA(file2.c_str());
}

TEST(HttpRequest, TlsVerifiesChainAndHost) {
  EXPECT_EQ(HttpRequest(Https("/hello.txt")), "hello\n");
  EXPECT_EQ(HttpRequest("https://localhost:" + test::EnvironmentText("ZIR_UNTRUSTED_PORT") + "/hello.txt"), "");
  EXPECT_EQ(HttpRequest("https://localhost:" + test::EnvironmentText("ZIR_WRONGHOST_PORT") + "/hello.txt"), "");
  // Redirects keep the scheme across "//host" locations.
  EXPECT_EQ(HttpRequest(Https("/_/chain/2?form=scheme")), "chain end\ncookie: hop1=1; hop2=1\n");
}

int64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

TEST(HttpRequest, ResumedDownloadFetchesOnlyTheRest) {
  const std::string volume = "/volume.bin";
  const std::string whole = HttpRequest(Https(volume));
  ASSERT_EQ(whole.size(), 3000000u) << "run-transfer-test.sh serves it";
  const int64_t size = static_cast<int64_t>(whole.size());
  const std::string path = TempPath("zir_http_resume.part");
  DeleteFileA(path.c_str());

  // The first attempt drops a third of the way in; what came stays on disk.
  SetFault(volume, "drop=1000000&count=1");
  EXPECT_EQ(HttpRequest(Https(volume), {.outputFile = path, .resumeOutput = true}), "");
  const int64_t kept = FileSize(path);
  ASSERT_GT(kept, 0);
  ASSERT_LE(kept, 1000000);
  EXPECT_EQ(ReadWholeFile(path), whole.substr(0, static_cast<size_t>(kept)));

  // The second asks for the rest only, through a redirect whose own body
  // must not touch the file; progress counts the whole file.
  const int64_t sentBefore = BytesSent(volume);
  ProgressLog log;
  EXPECT_TRUE(SavedToFile(HttpRequest(Https("/_/redirect?to=" + volume),
                                      {.progressHandler = &RecordProgress,
                                       .progressData = reinterpret_cast<uintptr_t>(&log), .outputFile = path,
                                       .resumeOutput = true})));
  EXPECT_EQ(BytesSent(volume) - sentBefore, size - kept);
  EXPECT_EQ(ReadWholeFile(path), whole);
  EXPECT_EQ(log.total, size);
  EXPECT_EQ(log.seen, size);

  // A complete file has no rest: the server's 416 empties it, and the next
  // attempt fetches the whole volume.
  EXPECT_EQ(HttpRequest(Https(volume), {.outputFile = path, .resumeOutput = true}), "");
  EXPECT_EQ(FileSize(path), 0);
  EXPECT_TRUE(SavedToFile(HttpRequest(Https(volume), {.outputFile = path, .resumeOutput = true})));
  EXPECT_EQ(ReadWholeFile(path), whole);
  ResetPath(volume);
  DeleteFileA(path.c_str());
}

TEST(HttpRequest, ResumeStartsOverWhenTheServerIgnoresRange) {
  const std::string volume = "/volume.bin";
  const std::string whole = HttpRequest(Https(volume));
  const std::string path = TempPath("zir_http_norange.part");
  WriteWholeFile(path, std::string(500000, 'x'));  // what an earlier attempt left
  SetFault(volume, "norange=1");
  EXPECT_TRUE(SavedToFile(HttpRequest(Https(volume), {.outputFile = path, .resumeOutput = true})));
  EXPECT_EQ(BytesSent(volume), static_cast<int64_t>(whole.size()));
  EXPECT_EQ(ReadWholeFile(path), whole);
  // An answer that is no success leaves the partial file for the next attempt.
  WriteWholeFile(path, whole.substr(0, 1000));
  SetFault(volume, "status=503&count=1");
  EXPECT_EQ(HttpRequest(Https(volume), {.outputFile = path, .resumeOutput = true}), "");
  EXPECT_EQ(ReadWholeFile(path), whole.substr(0, 1000));
  ResetPath(volume);
  DeleteFileA(path.c_str());
}

// The current user's Internet settings as the Internet Options dialog
// writes them (the legacy values and the connection blob WinHTTP reads),
// in a private HKEY_CURRENT_USER of this process.
class InternetSettings {
 public:
  // flags: 1 direct, 2 manual proxy, 4 configuration script, 8 detection.
  void Write(DWORD flags, const std::string& proxy, const std::string& bypass, const std::string& script) {
    ASSERT_TRUE(user_.ok());
    const char* key = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    UniqueRegKey settings;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, settings.put(), nullptr),
              ERROR_SUCCESS);
    const DWORD enable = (flags & 2) ? 1 : 0;
    RegSetValueExA(settings.get(), "ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), 4);
    RegSetValueExA(settings.get(), "ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(proxy.c_str()),
                   static_cast<DWORD>(proxy.size() + 1));
    RegSetValueExA(settings.get(), "ProxyOverride", 0, REG_SZ, reinterpret_cast<const BYTE*>(bypass.c_str()),
                   static_cast<DWORD>(bypass.size() + 1));
    std::string blob;
    const auto word = [&blob](DWORD value) { blob.append(reinterpret_cast<const char*>(&value), 4); };
    const auto text = [&](const std::string& value) {
      word(static_cast<DWORD>(value.size()));
      blob += value;
    };
    word(0x46);  // the blob's format
    word(1);     // change counter
    word(flags);
    text(proxy);
    text(bypass);
    text(script);
    blob.append(32, '\0');
    UniqueRegKey connections;
    ASSERT_EQ(RegCreateKeyExA(settings.get(), "Connections", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              connections.put(), nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(connections.get(), "DefaultConnectionSettings", 0, REG_BINARY,
                   reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()));
  }

 private:
  test::PrivateCurrentUser user_;
};

TEST(HttpRequest, UsesTheWindowsProxySettings) {
  const std::string proxy = "127.0.0.1:" + test::EnvironmentText("ZIR_PROXY_PORT");
  const std::string tunnels = "CONNECT%20localhost:" + test::EnvironmentText("ZIR_HTTPS_PORT");
  struct Case {
    const char* what;
    DWORD flags;
    std::string bypass;
    std::string script;
    int tunnelsExpected;
  };
  const Case cases[] = {
      {"manual proxy", 1 | 2, "<-loopback>", "", 1},
      // Loopback skips the proxy unless the list says otherwise, as on Windows.
      {"manual proxy, loopback bypassed", 1 | 2, "<local>", "", 0},
      {"configuration script", 1 | 4, "", Http("/_/pac?proxy=" + proxy), 1},
      {"direct", 1, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetPath(tunnels);
    {
      InternetSettings settings;
      settings.Write(c.flags, proxy, c.bypass, c.script);
      EXPECT_EQ(HttpRequest(Https("/hello.txt")), "hello\n");
    }
    EXPECT_EQ(RequestCount(tunnels), c.tunnelsExpected);  // asked once the settings are gone
  }
  // A proxy the caller names needs no settings.
  ResetPath(tunnels);
  EXPECT_EQ(HttpRequest(Https("/hello.txt"), {.proxy = proxy}), "hello\n");
  EXPECT_EQ(RequestCount(tunnels), 1);
}

TEST(TransferHandle, CertificateChainComesBackAsPointerArray) {
  TransferHandle handle;
  handle.SetUrl(Https("/hello.txt"));
  handle.SetOptionInt(CURLOPT_CERTINFO, 1);
  if (!SchannelChecksPeers()) {
    const std::string& roots = SystemRootBundle();
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
    handle.SetOptionInt(CURLOPT_CAINFO_BLOB, reinterpret_cast<intptr_t>(&blob));
  }
  ASSERT_EQ(handle.Perform(), CURLE_OK);
  std::vector<uintptr_t> chain{7, 7, 7, 7, 7};
  EXPECT_EQ(handle.InfoPointerArray(CURLINFO_CERTINFO, chain), CURLE_OK);
  ASSERT_GE(chain.size(), 1u);
  ASSERT_LE(chain.size(), 3u);
  // Each entry is libcurl's list of "Field:value" texts for one certificate.
  const auto* fields = reinterpret_cast<const curl_slist*>(chain[0]);
  bool subject = false;
  for (; fields; fields = fields->next) subject = subject || std::string(fields->data).rfind("Subject:", 0) == 0;
  EXPECT_TRUE(subject);
}

TEST(TransferHandle, HeaderBufferGrowsPast512Bytes) {
  for (const auto& [size, capacity] : {std::pair{512, 512}, std::pair{513, 1026}}) {
    TransferHandle handle;
    ASSERT_EQ(handle.SetUrl(Http("/_/headers?size=" + std::to_string(size))), CURLE_OK);
    ASSERT_EQ(handle.Perform(), CURLE_OK);
    EXPECT_EQ(handle.HeaderText().size(), static_cast<size_t>(size));
    EXPECT_EQ(handle.HeaderBuffer()->capacity, capacity);
    EXPECT_EQ(handle.BodyText(), "ok");
  }
}

TEST(TransferBuffer, GrowthNeverWrapsAround) {
  TransferBuffer buffer;
  EXPECT_EQ(buffer.capacity, kTransferBufferInitial);
  ASSERT_TRUE(buffer.Append(std::string(512, 'a').data(), 512));
  EXPECT_EQ(buffer.capacity, 512);
  ASSERT_TRUE(buffer.Append("b", 1));
  EXPECT_EQ(buffer.capacity, 1026);
  EXPECT_EQ(std::string(buffer.data + 510, 3), "aab");
  const char* before = buffer.data;
  // Lengths near the 32-bit limit (set by hand: no such block is allocated):
  // a chunk that would pass the limit, or whose doubled size cannot be had,
  // is refused and the buffer stays as it was.
  buffer.length = 0x7FFFFFF0;
  EXPECT_FALSE(buffer.Append("0123456789abcdefXYZ", 19));
  buffer.length = 0x60000000;
  EXPECT_FALSE(buffer.Append("x", 1));
  EXPECT_EQ(buffer.data, before);
  EXPECT_EQ(buffer.capacity, 1026);
  buffer.length = 513;
  buffer.Clear();
  EXPECT_EQ(buffer.length, 0);
  EXPECT_EQ(buffer.capacity, 1026);
  EXPECT_EQ(buffer.data[0], '\0');
  TransferBuffer fallback(0);
  EXPECT_EQ(fallback.capacity, kTransferBufferInitial);
}

TEST(TransferHandle, BuffersAccumulateUntilCleared) {
  TransferHandle handle;
  handle.SetUrl(Http("/hello.txt"));
  ASSERT_EQ(handle.Perform(), CURLE_OK);
  ASSERT_EQ(handle.Perform(), CURLE_OK);
  EXPECT_EQ(handle.BodyBytes(), "hello\nhello\n");
  ASSERT_EQ(handle.ClearAndPerform(), CURLE_OK);
  EXPECT_EQ(handle.BodyBytes(), "hello\n");
  EXPECT_EQ(handle.ResponseCode(), 200);
  EXPECT_EQ(handle.PrimaryIp(), "127.0.0.1");
  EXPECT_EQ(handle.EffectiveUrl(), Http("/hello.txt"));
  EXPECT_EQ(handle.RedirectUrl(), "");
  // No body at all.
  handle.SetUrl(Http("/_/status/204"));
  ASSERT_EQ(handle.ClearAndPerform(), CURLE_OK);
  EXPECT_EQ(handle.BodyBytes(), "");
  EXPECT_EQ(handle.BodyText(), "");
}

TEST(TransferHandle, UploadBufferFeedsAPost) {
  TransferHandle handle;
  handle.SetUrl(Http("/_/echo"));
  handle.SetPost(true);
  ASSERT_TRUE(handle.SetUploadData("upload-bytes"));
  ASSERT_TRUE(handle.AppendUploadData("+more"));
  handle.SetOptionInt(CURLOPT_POSTFIELDSIZE, 17);
  ASSERT_EQ(handle.Perform(), CURLE_OK);
  const std::string echo = handle.BodyText();
  EXPECT_EQ(echo.substr(echo.size() - 17), "upload-bytes+more");
  EXPECT_EQ(handle.UploadBuffer()->position, 17);
}

TEST(TransferHandle, OptionsAndTexts) {
  TransferHandle handle;
  ASSERT_NE(handle.RawHandle(), nullptr);
  EXPECT_EQ(handle.SetTimeoutsMs(), CURLE_OK);
  EXPECT_EQ(handle.SetTimeouts(), CURLE_OK);
  EXPECT_EQ(handle.SetVerify(false), CURLE_OK);
  EXPECT_EQ(handle.SetHeaders({}), CURLE_OK);
  EXPECT_EQ(handle.Escape("a b/\xD6\xD0"), "a%20b%2F%D6%D0");
  EXPECT_EQ(handle.Unescape("a%20b%2F"), "a b/");
  EXPECT_EQ(handle.InfoText(CURLINFO_REDIRECT_URL), "");
  std::vector<std::string> cookies{"untouched"};
  EXPECT_EQ(handle.CookieList(cookies), 0);
  EXPECT_EQ(cookies.size(), 1u);

  // A released handle: options are refused with a code, nothing crashes.
  handle.ReleaseHandle();
  EXPECT_EQ(handle.RawHandle(), nullptr);
  EXPECT_NE(handle.SetUrl(Http("/")), CURLE_OK);
  EXPECT_EQ(handle.BodyBytes(), "");
  EXPECT_FALSE(handle.SetUploadData("x"));
  ASSERT_TRUE(handle.Recreate(false, true));
  handle.SetUrl(Http("/_/redirect?to=/hello.txt"));
  ASSERT_EQ(handle.Perform(), CURLE_OK);
  EXPECT_EQ(handle.ResponseCode(), 302);  // Recreate without following
  handle.Reset();                         // following is back on
  handle.SetUrl(Http("/_/redirect?to=/hello.txt"));
  ASSERT_EQ(handle.Perform(), CURLE_OK);
  EXPECT_EQ(handle.BodyText(), "hello\n");
}

TEST(TransferHandle, AdoptTakesTheHandleOverOnce) {
  TransferHandle owner;
  owner.SetUrl(Http("/hello.txt"));
  CURL* raw = owner.RawHandle();
  {
    TransferHandle adopter;
    adopter.Adopt(raw);
    EXPECT_EQ(adopter.RawHandle(), raw);
    EXPECT_EQ(owner.RawHandle(), nullptr);
    ASSERT_EQ(adopter.Perform(), CURLE_OK);
    EXPECT_EQ(adopter.BodyText(), "hello\n");
  }
  // The owner has nothing left to release twice.
  EXPECT_EQ(owner.BodyBytes(), "");
}

}  // namespace
}  // namespace zir
