// The self-update up to the swap: the check against the download server, the
// status window, the verified download and the swap with its way back.
#include "digest_service.h"
#include "files.h"
#include "handles.h"
#include "http_request.h"
#include "package_download.h"
#include "publisher_key.h"
#include "self_update.h"
#include "server_choice.h"
#include "text.h"

namespace zir {

constexpr size_t kMd5HexLength = 32;
constexpr char kStatusWindowClass[] = "ZIRadazevC";
constexpr wchar_t kStatusWindowCaption[] = L"ZIRadazevC";
constexpr wchar_t kStatusText[] = L"正在更新安装器...";
constexpr int kStatusLeft = 50, kStatusTop = 50, kStatusWidth = 216, kStatusHeight = 48;
constexpr int kLabelLeft = 8, kLabelTop = 8, kLabelWidth = 200, kLabelHeight = 32;

// The small window shown while the new installer downloads; gone with the
// object.
class StatusWindow {
 public:
  explicit StatusWindow(HWND owner);
  ~StatusWindow();
  StatusWindow(const StatusWindow&) = delete;
  StatusWindow& operator=(const StatusWindow&) = delete;
  void Close();

 private:
  HWND window_ = nullptr;
};

static std::string FreshQuery();
static bool SignedByPublisher(const SelfUpdateSettings& settings, const std::string& server, const std::string& answer);
static std::string ServerNow(const SelfUpdateSettings& settings);
static bool AskAnotherServer(const SelfUpdateSettings& settings, const std::string& server);
static bool IsMd5Hex(const std::string& text);
static std::string Md5HexOfFile(const DigestService* digests, const std::string& path);
static bool MoveWithoutCopy(const std::string& from, const std::string& to);
static void PaintPending(HWND window);
static BOOL CALLBACK TakeFirstMainWindow(HWND window, LPARAM found);
static HWND MainWindowOfThisThread();

StatusWindow::StatusWindow(HWND owner) {
  HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = instance;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = kStatusWindowClass;
  RegisterClassA(&wc);  // fails harmlessly when a previous update registered it
  window_ = CreateWindowExW(WS_EX_TOOLWINDOW, L"ZIRadazevC", kStatusWindowCaption, WS_POPUP | WS_BORDER,
                            kStatusLeft, kStatusTop, kStatusWidth, kStatusHeight, owner, nullptr, instance, nullptr);
  if (!window_) return;
  CreateWindowExW(0, L"STATIC", kStatusText, WS_CHILD | WS_VISIBLE, kLabelLeft, kLabelTop, kLabelWidth,
                  kLabelHeight, window_, nullptr, instance, nullptr);
  ShowWindow(window_, SW_SHOWNOACTIVATE);
  UpdateWindow(window_);
  // The downloads block this thread: paint now, while nothing else runs.
  PaintPending(window_);
}

StatusWindow::~StatusWindow() { Close(); }

void StatusWindow::Close() {
  if (window_) DestroyWindow(window_);
  window_ = nullptr;
}

static void PaintPending(HWND window) {
  MSG m;
  while (PeekMessageW(&m, window, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    UpdateWindow(child);
    while (PeekMessageW(&m, child, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
}

static std::string FreshQuery() { return "?t=" + TimeStampText(false); }

// The digest file names the program this installer will run next: with a
// carried key it counts only with the publisher's signature over its exact
// bytes ("ZIRadazev.update.sig" beside it).
// The signature comes from the server that gave the answer.
static bool SignedByPublisher(const SelfUpdateSettings& settings, const std::string& server, const std::string& answer) {
  if (!CarriesPublisherKey()) return true;
  const std::string signature = HttpRequest(server + settings.checkPath + names::kSignatureSuffix +
                                            (settings.freshQuery ? FreshQuery() : std::string()));
  return VerifyPublisherSignature(answer, signature).ok();
}

static std::string ServerNow(const SelfUpdateSettings& settings) {
  return CurrentServer(settings.servers, settings.baseUrl);
}

static bool AskAnotherServer(const SelfUpdateSettings& settings, const std::string& server) {
  return settings.servers && settings.servers->Failed(server);
}

bool RestartFollows(SelfUpdateResult result) { return result == SelfUpdateResult::kSwapped; }

std::string NormalisedUpdateAnswer(const std::string& answer) {
  const char* kWhite = " \t\r\n";
  size_t first = answer.find_first_not_of(kWhite);
  if (first == std::string::npos) return std::string();
  size_t last = answer.find_last_not_of(kWhite);
  return LowerAscii(answer.substr(first, last - first + 1));
}

SelfUpdateSettings InstallerUpdateSettings(const InstallContext& s) {
  SelfUpdateSettings settings;
  settings.baseUrl = s.baseUrl;
  settings.servers = s.servers;
  settings.checkPath = s.channel + kUpdateCheckPath;
  settings.installerPath = s.channel + kUpdateInstallerPath;
  settings.freshQuery = s.debugMode;
  settings.programPath = s.ownFolder + s.exeFileName;
  // Beside the program, not in whatever the current folder is: the swap is
  // then a rename on one volume, and nothing lands in a stranger's folder.
  settings.downloadFolder = s.ownFolder;
  settings.owner = s.owner ? s.owner : MainWindowOfThisThread();
  settings.digests = s.digests;
  return settings;
}

static BOOL CALLBACK TakeFirstMainWindow(HWND window, LPARAM found) {
  char name[32] = {};
  GetClassNameA(window, name, sizeof name);
  // Every GUI thread also owns an input-method window.
  if (lstrcmpiA(name, "IME") == 0 || lstrcmpA(name, kStatusWindowClass) == 0) return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

// Start-up runs the update while the main window is being created, before
// the shell knows its handle: the window already exists on this thread.
static HWND MainWindowOfThisThread() {
  HWND found = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), TakeFirstMainWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

static bool IsMd5Hex(const std::string& text) {
  if (text.size() != kMd5HexLength) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

static std::string Md5HexOfFile(const DigestService* digests, const std::string& path) {
  return digests ? LowerAscii(digests->Md5OfFile(path)) : std::string();
}

static bool MoveWithoutCopy(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), 0) != FALSE;
}

bool SwapInstallerFile(const std::string& programPath, const std::string& downloadPath,
                       const std::string& backupPath,
                       const std::function<bool(const std::string& from, const std::string& to)>& move) {
  const auto& doMove = move ? move : MoveWithoutCopy;
  if (!doMove(programPath, backupPath)) {
    // Nothing changed; the running file stays where it is.
    DeleteFileA(downloadPath.c_str());
    return false;
  }
  if (doMove(downloadPath, programPath)) return true;
  // The running file must never be missing: take it back, and drop the
  // download that could not be placed.
  if (!doMove(backupPath, programPath)) MoveWithoutCopy(backupPath, programPath);
  DeleteFileA(downloadPath.c_str());
  return false;
}

SelfUpdateResult UpdateInstallerFile(const SelfUpdateSettings& settings) {
  const std::string backup = settings.programPath + kBackupSuffix;
  if (PathExists(backup)) DeleteFileA(backup.c_str());

  std::string raw, answer, server;
  int attempt = 0;
  while (attempt < kUpdateCheckAttempts) {
    server = ServerNow(settings);
    raw = HttpRequest(server + settings.checkPath + (settings.freshQuery ? FreshQuery() : std::string()));
    answer = NormalisedUpdateAnswer(raw);
    if (answer.size() >= kMd5HexLength) break;
    if (AskAnotherServer(settings, server)) continue;
    ++attempt;
    Sleep(kUpdateCheckWaitMs);
  }
  if (answer.empty()) return SelfUpdateResult::kNoAnswer;
  if (!SignedByPublisher(settings, server, raw)) return SelfUpdateResult::kSignatureRefused;
  // Only an MD5 can ever match the download, and the answer names the
  // downloaded file: anything else is refused before it reaches the disk.
  if (!IsMd5Hex(answer)) return SelfUpdateResult::kNotAnMd5;
  if (answer == Md5HexOfFile(settings.digests, settings.programPath)) return SelfUpdateResult::kUpToDate;

  StatusWindow status(settings.owner);
  const std::string download = settings.downloadFolder + answer + kDownloadSuffix;
  attempt = 0;
  while (attempt < kUpdateDownloadAttempts) {
    server = ServerNow(settings);
    HttpRequestParams params;
    params.outputFile = download;
    params.timeoutMs = kLongTimeoutMs;
    params.lowSpeedBytes = static_cast<int32_t>(settings.lowSpeedBytesPerSecond);
    params.lowSpeedSeconds = static_cast<int32_t>(settings.lowSpeedSeconds);
    std::string result =
        HttpRequest(server + settings.installerPath + (settings.freshQuery ? FreshQuery() : std::string()), params);
    if (!SavedToFile(result)) {
      if (AskAnotherServer(settings, server)) continue;
      ++attempt;
      Sleep(kUpdateDownloadWaitMs);
      continue;
    }
    if (Md5HexOfFile(settings.digests, download) != answer) {
      if (PathExists(download)) DeleteFileA(download.c_str());
      // A mirror behind the publisher serves the installer before this one.
      if (AskAnotherServer(settings, server)) continue;
      return SelfUpdateResult::kVerifyFailed;
    }
    return SwapInstallerFile(settings.programPath, download, backup, settings.move) ? SelfUpdateResult::kSwapped
                                                                                     : SelfUpdateResult::kSwapFailed;
  }
  // A broken transfer may have left part of the file.
  if (PathExists(download)) DeleteFileA(download.c_str());
  return SelfUpdateResult::kDownloadFailed;
}

}  // namespace zir
