// The self-update up to the swap: the check against the download server, the
// status window, the verified download and the swap with its way back.
#include "digest_service.h"
#include "engine/download/package_download.h"
#include "engine/download/resumable_fetch.h"
#include "engine/download/server_choice.h"
#include "engine/update/self_update.h"
#include "files.h"
#include "formats/installer_release.h"
#include "formats/signature_format.h"
#include "handles.h"
#include "http_request.h"
#include "private_folder.h"
#include "publisher_key.h"
#include "signature.h"
#include "text.h"

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

namespace zir {

constexpr size_t kMd5HexLength = 32;
constexpr size_t kRenameInfoNameOffset = offsetof(FILE_RENAME_INFO, FileName);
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
static std::string Md5HexOfFile(const DigestService* digests, const std::string& path);
static bool MoveWithoutCopy(const std::string& from, const std::string& to);
static bool RenameThroughHandle(HANDLE file, const std::string& to);
static void Note(const SelfUpdateSettings& settings, const std::string& line);
static std::string BuildTimeText(int64_t seconds);
static SelfUpdateResult VerifyAndSwap(const SelfUpdateSettings& settings, const InstallerRelease& release,
                                      const std::string& download, const std::string& backup);
static std::optional<SelfUpdateResult> JudgeRecord(const SelfUpdateSettings& settings, const std::string& server,
                                                   const std::string& raw, const std::string& answer,
                                                   InstallerRelease& release);
static std::optional<SelfUpdateResult> CheckRelease(const SelfUpdateSettings& settings, InstallerRelease& release,
                                                    std::string& server);
static InstallContext FetchContext(const SelfUpdateSettings& settings);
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

// The release record names the program this installer will run next: with
// a carried key it counts only with the publisher's signature over its
// exact bytes ("ZIRadazev.release.sig" beside it).
// The signature comes from the server that gave the answer.
static bool SignedByPublisher(const SelfUpdateSettings& settings, const std::string& server, const std::string& answer) {
  if (!CarriesPublisherKey()) return true;
  const std::string signature = HttpRequest(server + settings.checkPath + kSignatureSuffix +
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

SelfUpdateSettings InstallerUpdateSettings(const InstallContext& context) {
  SelfUpdateSettings settings;
  settings.baseUrl = context.baseUrl;
  settings.servers = context.servers;
  settings.checkPath = context.channel + kUpdateCheckPath;
  settings.installerPath = context.channel + kUpdateInstallerPath;
  settings.freshQuery = context.debugMode;
  settings.programPath = context.ownFolder + context.exeFileName;
  // Beside the program, not in whatever the current folder is: the swap is
  // then a rename on one volume; in a folder of its own that only this
  // user, SYSTEM and Administrators may change, so the file verified there
  // stays the file verified.
  settings.downloadFolder = context.ownFolder + names::kUpdateFolder;
  settings.runningBuildTime = ProgramBuildTime();
  settings.owner = context.owner ? context.owner : MainWindowOfThisThread();
  settings.digests = context.digests;
  settings.reporter = context.reporter;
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

static std::string Md5HexOfFile(const DigestService* digests, const std::string& path) {
  return digests ? LowerAscii(digests->Md5OfFile(path)) : std::string();
}

static bool MoveWithoutCopy(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), 0) != FALSE;
}

// Renames the open file to the full path `to` (no replacing): the handle
// needs delete access.
static bool RenameThroughHandle(HANDLE file, const std::string& to) {
  const std::u16string target = LocalToWide(to, kPathCodePage);
  if (target.empty()) return false;
  const size_t nameBytes = target.size() * sizeof(char16_t);
  std::vector<BYTE> buffer(kRenameInfoNameOffset + nameBytes + sizeof(char16_t), 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  memcpy(buffer.data() + kRenameInfoNameOffset, target.data(), nameBytes);
  return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != FALSE;
}

bool SwapInstallerFile(const std::string& programPath, const std::string& downloadPath,
                       const std::string& backupPath,
                       const std::function<bool(const std::string& from, const std::string& to)>& move,
                       HANDLE heldDownload) {
  const auto& doMove = move ? move : MoveWithoutCopy;
  const bool throughHandle = !move && heldDownload && heldDownload != INVALID_HANDLE_VALUE;
  if (!doMove(programPath, backupPath)) {
    // Nothing changed; the running file stays where it is.
    DeleteFileA(downloadPath.c_str());
    return false;
  }
  if (throughHandle ? RenameThroughHandle(heldDownload, programPath) : doMove(downloadPath, programPath)) return true;

  // The running file must never be missing: take it back, and drop the
  // download that could not be placed.
  if (!doMove(backupPath, programPath)) MoveWithoutCopy(backupPath, programPath);
  DeleteFileA(downloadPath.c_str());
  return false;
}

static void Note(const SelfUpdateSettings& settings, const std::string& line) {
  if (settings.reporter) settings.reporter->Note("self-update: " + line);
}

// "2026-12-21 17:51:55 UTC (1797875515)" for the log.
static std::string BuildTimeText(int64_t seconds) {
  // FILETIME counts 100 ns steps from 1601; 1970 is this many seconds later.
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
  constexpr int64_t kFileTimeStepsPerSecond = 10000000LL;
  const uint64_t steps = static_cast<uint64_t>(seconds + kSecondsFrom1601To1970) * kFileTimeStepsPerSecond;
  FILETIME time{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
  SYSTEMTIME utc{};
  char text[64] = "?";
  if (FileTimeToSystemTime(&time, &utc))
    wsprintfA(text, "%04u-%02u-%02u %02u:%02u:%02u UTC", utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute,
              utc.wSecond);
  return std::string(text) + " (" + std::to_string(seconds) + ")";
}

// The download as it is now, opened once with delete access and no write or
// delete sharing: its size, SHA-256 and MD5 are those of the record, and
// the same handle renames it into place.
static SelfUpdateResult VerifyAndSwap(const SelfUpdateSettings& settings, const InstallerRelease& release,
                                      const std::string& download, const std::string& backup) {
  // On disk before the running installer steps aside for it (and is removed
  // later): a power cut must leave one whole installer, never a zero-filled
  // one under the program's name.
  if (Result flushed = FlushFileToDisk(download); !flushed) {
    Note(settings, "download not swapped in: " + flushed.Describe());
    DeleteFileA(download.c_str());
    return SelfUpdateResult::kSwapFailed;
  }
  UniqueHandle held(CreateFileA(download.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  std::string refusal;
  if (!held) {
    refusal = "the download cannot be opened (error " + std::to_string(GetLastError()) + ")";
  } else {
    const FileDigests digests = DigestsOfOpenFile(held.get());
    if (!digests.failure.empty()) refusal = digests.failure;
    else if (digests.size != release.size)
      refusal = std::to_string(digests.size) + " bytes came, the record says " + std::to_string(release.size);
    // SHA-256 first: an MD5 can be matched by a collision, SHA-256 cannot.
    else if (LowerAscii(digests.sha256) != release.sha256) refusal = "its SHA-256 differs from the record";
    else if (LowerAscii(digests.md5) != release.md5) refusal = "its MD5 differs from the record";
  }
  if (!refusal.empty()) {
    Note(settings, "download refused: " + refusal);
    held.reset();
    DeleteFileA(download.c_str());
    return SelfUpdateResult::kVerifyFailed;
  }
  return SwapInstallerFile(settings.programPath, download, backup, settings.move, held.get())
             ? SelfUpdateResult::kSwapped
             : SelfUpdateResult::kSwapFailed;
}

// What the record `answer` from `server` (normalised; `raw` as it came)
// means for this installer: nothing when it names a newer installer to
// download (`release` filled), else the refusal or kUpToDate.
static std::optional<SelfUpdateResult> JudgeRecord(const SelfUpdateSettings& settings, const std::string& server,
                                                   const std::string& raw, const std::string& answer,
                                                   InstallerRelease& release) {
  if (!SignedByPublisher(settings, server, raw)) {
    Note(settings, server + ": the release record has no valid publisher signature");
    return SelfUpdateResult::kSignatureRefused;
  }
  // The record names the download and bounds it: anything else is refused
  // before a byte reaches the disk.
  std::string why;
  if (!ParseInstallerRelease(answer, &release, &why)) {
    Note(settings, server + ": " + why);
    return SelfUpdateResult::kNotARelease;
  }
  if (release.md5 == Md5HexOfFile(settings.digests, settings.programPath)) return SelfUpdateResult::kUpToDate;
  // A validly signed record of an earlier release (kept by a mirror, or
  // served by whoever took the server) must not take the café back to an
  // older installer. An equal time is another build of the same sources.
  if (release.builtAt < settings.runningBuildTime) {
    Note(settings, server + ": the published installer was built " + BuildTimeText(release.builtAt) +
                       ", this one " + BuildTimeText(settings.runningBuildTime));
    return SelfUpdateResult::kOlderBuild;
  }
  return std::nullopt;
}

// The check: the release record of the first server that answers with one
// this installer may take. A server whose record is refused (unsigned, not a
// record, an older build: a stale or hostile mirror) is passed over for the
// next one, as the package list does; only the last one's refusal stands.
// Nothing when `release` names the installer to download.
static std::optional<SelfUpdateResult> CheckRelease(const SelfUpdateSettings& settings, InstallerRelease& release,
                                                    std::string& server) {
  std::string raw, answer;
  int attempt = 0;
  while (attempt < kUpdateCheckAttempts) {
    server = ServerNow(settings);
    raw = HttpRequest(server + settings.checkPath + (settings.freshQuery ? FreshQuery() : std::string()));
    answer = NormalisedUpdateAnswer(raw);
    if (answer.size() >= kMd5HexLength) {
      const std::optional<SelfUpdateResult> judged = JudgeRecord(settings, server, raw, answer, release);
      if (!judged || *judged == SelfUpdateResult::kUpToDate || !AskAnotherServer(settings, server)) return judged;
      Note(settings, "asking the next server");
      continue;
    }
    if (AskAnotherServer(settings, server)) continue;
    ++attempt;
    Sleep(kUpdateCheckWaitMs);
  }
  if (answer.empty()) return SelfUpdateResult::kNoAnswer;
  // A short answer, asked for three times: judged as it is (it is no record).
  return JudgeRecord(settings, server, raw, answer, release);
}

// The context the download's fetch works in: the update's servers, each
// path given after a server's base URL as the settings name it.
static InstallContext FetchContext(const SelfUpdateSettings& settings) {
  InstallContext context;
  context.baseUrl = settings.baseUrl;
  context.servers = settings.servers;
  context.channel.clear();
  context.debugMode = settings.freshQuery;
  context.reporter = settings.reporter;
  return context;
}

SelfUpdateResult UpdateInstallerFile(const SelfUpdateSettings& settings) {
  const std::string backup = settings.programPath + kBackupSuffix;
  if (PathExists(backup)) DeleteFileA(backup.c_str());

  InstallerRelease release;
  std::string server;
  if (const std::optional<SelfUpdateResult> refused = CheckRelease(settings, release, server)) return *refused;

  UniqueHandle folderHeld;
  if (Result folder = PreparePrivateFolder(settings.downloadFolder, &folderHeld); !folder) {
    Note(settings, folder.Describe());
    return SelfUpdateResult::kFolderRefused;
  }
  StatusWindow status(settings.owner);
  const InstallContext context = FetchContext(settings);
  ResumableFetch fetch;
  fetch.what = "installer";
  fetch.path = settings.installerPath;
  fetch.partPath = settings.downloadFolder + release.md5 + kDownloadSuffix;
  // No byte past the record's size reaches the disk.
  fetch.size = static_cast<int64_t>(release.size);
  fetch.attempts = kUpdateDownloadAttempts;
  fetch.retryWaitMs = kUpdateDownloadWaitMs;
  // A mirror behind the publisher serves the installer before this one: a
  // download that is not the record's is asked of the next server only.
  fetch.retryDamaged = false;
  fetch.lowSpeedBytes = static_cast<int32_t>(settings.lowSpeedBytesPerSecond);
  fetch.lowSpeedSeconds = static_cast<int32_t>(settings.lowSpeedSeconds);
  // The last check's verdict; kDownloadFailed while no download was whole.
  SelfUpdateResult result = SelfUpdateResult::kDownloadFailed;
  fetch.check = [&](Result& why) {
    result = VerifyAndSwap(settings, release, fetch.partPath, backup);
    if (result == SelfUpdateResult::kSwapped) return PartCheck::kTaken;
    why = Result::Fail(SelfUpdateResultText(result), fetch.partPath);
    return result == SelfUpdateResult::kVerifyFailed ? PartCheck::kDamaged : PartCheck::kFinal;
  };
  fetch.note = [&settings](const std::string& line) { Note(settings, line); };
  FetchResumable(context, fetch);
  // A broken transfer may have left part of the file; the folder goes too.
  DeleteFileA(fetch.partPath.c_str());
  folderHeld.reset();
  RemoveDirectoryA(StripTrailingBackslash(settings.downloadFolder).c_str());
  return result;
}

}  // namespace zir
