#include "engine/install/install_log.h"

#include <cstdio>

#include "engine/download/server_choice.h"
#include "files.h"
#include "handles.h"
#include "text.h"

namespace zir {

constexpr char kLogFullLine[] = "log full: further lines dropped";

static std::string TimeStamp();
static uint64_t FileSizeOf(const std::string& path);

std::string LogPathOf(const std::string& folder, int generation) {
  if (generation == 0) return folder + kLogFileName;
  return folder + "ZIRadazev." + std::to_string(generation) + ".log";
}

std::string WithoutUrlSecrets(std::string_view line) {
  std::string out;
  size_t k = 0;
  while (k < line.size()) {
    const size_t scheme = line.find("://", k);
    if (scheme == std::string_view::npos) break;
    // The URL runs to the next blank, quote or closing bracket.
    size_t end = line.find_first_of(" \t\r\n\"')", scheme + 3);
    if (end == std::string_view::npos) end = line.size();
    std::string_view url = line.substr(scheme + 3, end - scheme - 3);
    out.append(line.substr(k, scheme + 3 - k));
    const size_t cut = url.find_first_of("?#");
    if (cut != std::string_view::npos) url = url.substr(0, cut);
    // user:password@host: only the host is kept.
    const size_t slash = url.find('/');
    const size_t at = url.substr(0, slash).rfind('@');
    if (at != std::string_view::npos) url = url.substr(at + 1);
    out.append(url);
    k = end;
  }
  out.append(line.substr(k));
  return out;
}

const char* LogNameOf(RunPhase phase) {
  switch (phase) {
    case RunPhase::kFetchingList: return "fetching the package list";
    case RunPhase::kDownloading: return "downloading";
    case RunPhase::kFetchingFiles: return "fetching files";
    case RunPhase::kExtracting: return "extracting";
    case RunPhase::kPlacing: return "placing files";
    case RunPhase::kPublishing: return "publishing web files";
    case RunPhase::kInstalled: return "installed";
    case RunPhase::kUninstalled: return "uninstalled";
  }
  return "?";
}

const char* LogNameOf(RunFailure failure) {
  switch (failure) {
    case RunFailure::kList: return "package list";
    case RunFailure::kOlderRelease: return "older than the installed release";
    case RunFailure::kExpired: return "package list expired";
    case RunFailure::kDownload: return "download";
    case RunFailure::kExtract: return "extraction";
    case RunFailure::kPlacement: return "placement";
    case RunFailure::kDiskSpace: return "disk space";
    case RunFailure::kDriveNotListed: return "drive not offered";
    case RunFailure::kOtherInstallation: return "installed elsewhere";
    case RunFailure::kNoInstallLocation: return "no install location";
    case RunFailure::kUnsafeLocation: return "unsafe install location";
    case RunFailure::kNoPlatformThere: return "no installation at the location";
    case RunFailure::kRemovalIncomplete: return "removal incomplete";
  }
  return "?";
}

static std::string TimeStamp() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth, now.wDay, now.wHour,
                now.wMinute, now.wSecond, now.wMilliseconds);
  return text;
}

static uint64_t FileSizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool InstallLog::Open(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_.clear();
  written_ = 0;
  full_ = false;
  if (folder.empty()) return false;
  // The oldest goes, each other moves up one; a step that fails only costs
  // that generation.
  DeleteFileA(LogPathOf(folder, kLogGenerations).c_str());
  for (int n = kLogGenerations; n >= 1; --n)
    MoveFileExA(LogPathOf(folder, n - 1).c_str(), LogPathOf(folder, n).c_str(), MOVEFILE_REPLACE_EXISTING);
  const std::string path = LogPathOf(folder, 0);
  if (!WriteWholeFile(path, std::string_view())) return false;
  path_ = path;
  return true;
}

bool InstallLog::OpenFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_.clear();
  written_ = 0;
  full_ = false;
  if (path.empty() || !WriteWholeFile(path, std::string_view())) return false;
  path_ = path;
  return true;
}

void InstallLog::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty() || full_) return;
  std::string text = TimeStamp() + " " + WithoutUrlSecrets(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text += "\r\n";
  if (written_ + text.size() > kLogMaxBytes) {
    full_ = true;
    text = TimeStamp() + " " + kLogFullLine + "\r\n";
  }
  // Opened for each line and closed again: the file is never held, so it
  // can be read, copied or removed while the run goes on.
  UniqueHandle file(CreateFileA(path_.c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return;
  DWORD done = 0;
  WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  written_ += done;
}

bool InstallLog::CopyInto(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty() || folder.empty() || !FolderExists(folder)) return false;
  return CopyFileA(path_.c_str(), (folder + kLogFileName).c_str(), FALSE) != 0;
}

std::string TemporaryFolder() {
  char path[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathA(sizeof path, path);
  if (length == 0 || length > MAX_PATH) return {};
  return EnsureTrailingBackslash(std::string(path, length));
}

LogReporter::LogReporter(InstallLog& log, Reporter* next) : log_(log), next_(next), started_(GetTickCount()) {}

void LogReporter::Phase(RunPhase phase, int32_t index, int32_t count) {
  std::string line = std::string("phase: ") + LogNameOf(phase);
  if (phase == RunPhase::kDownloading) line += " volume " + std::to_string(index) + " of " + std::to_string(count);
  if (phase == RunPhase::kFetchingFiles) line += " " + std::to_string(index) + " of " + std::to_string(count);
  outcome_.Saw(phase);
  log_.Write(line);
  if (next_) next_->Phase(phase, index, count);
}

// The bar moves too often to be worth a line.
void LogReporter::Progress(float fraction) {
  if (next_) next_->Progress(fraction);
}

void LogReporter::Failed(RunFailure failure, const Result& reason) {
  outcome_.Saw(failure);
  log_.Write(std::string("failed: ") + LogNameOf(failure) + ": " + reason.Describe());
  if (next_) next_->Failed(failure, reason);
}

void LogReporter::Countdown(int32_t secondsLeft) {
  if (next_) next_->Countdown(secondsLeft);
}

void LogReporter::Note(std::string_view line) {
  log_.Write(line);
  if (next_) next_->Note(line);
}

void LogReporter::Serving(std::string_view server) {
  log_.Write("server: " + std::string(server) + " serves");
  if (next_) next_->Serving(server);
}

// Too frequent for lines of their own.
void LogReporter::Bytes(uint64_t done, uint64_t total) {
  if (next_) next_->Bytes(done, total);
}

void LogReporter::Finish() {
  if (next_) next_->Finish();
}

void LogReporter::Summary(std::string_view run, const Result& outcome, std::string_view detail) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(GetTickCount() - started_) / 1000.0);
  std::string line = "summary: " + std::string(run);
  if (outcome_.failed) {
    line += std::string(" failed (") + LogNameOf(outcome_.firstFailure) + ")";
  } else if (outcome_.completed && outcome) {
    line += " done";
  } else {
    line += " ended";
  }
  line += std::string(" after ") + seconds;
  if (!outcome) line += ": " + outcome.Describe();
  if (!detail.empty()) line += "; " + std::string(detail);
  log_.Write(line);
}

std::string LoggedHttpRequest(const InstallContext& context, const std::string& url, HttpRequestParams params) {
  int32_t status = 0;
  if (!params.statusCode) params.statusCode = &status;
  std::string transferError;
  if (!params.transferError) params.transferError = &transferError;
  params.transferError->clear();
  const DWORD started = GetTickCount();
  std::string body = HttpRequest(url, params);
  const DWORD took = GetTickCount() - started;
  const bool saved = SavedToFile(body);
  const uint64_t bytes = saved ? FileSizeOf(params.outputFile) : body.size();
  char tail[160];
  const bool piece = params.outputOffset >= 0 && params.pieceEnd;
  const bool cut = piece && params.pieceBound && params.pieceBound->cut;
  if (piece) {
    // A piece names its bytes of the file (the file's size says little
    // while pieces come out of order).
    std::snprintf(tail, sizeof tail, " -> status %d, piece %lld-%lld, %lu ms%s%s", static_cast<int>(*params.statusCode),
                  static_cast<long long>(params.outputOffset), static_cast<long long>(*params.pieceEnd) - 1,
                  static_cast<unsigned long>(took), cut ? " (the rest went to another connection)" : "",
                  body.empty() && !cut && params.transferError->empty() ? " (failed)" : "");
  } else {
    std::snprintf(tail, sizeof tail, " -> status %d, %llu bytes, %lu ms%s", static_cast<int>(*params.statusCode),
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long>(took),
                  body.empty() && params.transferError->empty() ? " (failed)" : "");
  }
  // A refused connection and a failed TLS handshake both end at status 0:
  // libcurl's own words tell them apart.
  const std::string why =
      params.transferError->empty() || cut ? std::string() : " (failed: " + *params.transferError + ")";
  context.Report().Note("http: " + std::string(params.post ? "POST " : "GET ") + url + tail + why);
  if (!body.empty() && context.servers) {
    const std::string serving = context.servers->FirstAnswerFrom(url);
    if (!serving.empty()) context.Report().Serving(serving);
  }
  return body;
}

}  // namespace zir
