// The one resumable fetch: attempts, server failover, ".part" resume, the
// stall cut and the caller's check of the whole file.
#include "engine/download/resumable_fetch.h"

#include "engine/download/package_download.h"
#include "engine/install/install_log.h"

namespace zir {

constexpr int32_t kMillisecondsPerSecond = 1000;
constexpr long kRangeNotSatisfiable = 416;

namespace {
// What one transfer of the fetch came to.
struct Transfer {
  bool saved = false;     // the answer is in the ".part"
  bool stalled = false;   // no byte for the stall limit
  bool overSize = false;  // the answer would have passed the listed size
  bool again = false;     // it stalled or broke off after bringing bytes: ask again at once
  int32_t status = 0;
};
}  // namespace

static bool Stopped(const InstallContext& context, const ResumableFetch& fetch);
static Transfer TransferOnce(const InstallContext& context, const ResumableFetch& fetch, const std::string& url,
                             int64_t kept);

int64_t FileSizeOrNone(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

static bool Stopped(const InstallContext& context, const ResumableFetch& fetch) {
  return context.Closing() || (fetch.stopped && fetch.stopped());
}

static Transfer TransferOnce(const InstallContext& context, const ResumableFetch& fetch, const std::string& url,
                             int64_t kept) {
  Transfer transfer;
  HttpRequestParams params;
  params.timeoutMs = -1;  // large files: the stall cut and the low-speed limit end a dead transfer
  params.lowSpeedBytes = fetch.lowSpeedBytes;
  params.lowSpeedSeconds = fetch.lowSpeedSeconds;
  params.stallMs = (context.stallSeconds > 0 ? context.stallSeconds : kStallSeconds) * kMillisecondsPerSecond;
  params.stalled = &transfer.stalled;
  params.statusCode = &transfer.status;
  params.progressHandler = fetch.progress;
  params.progressData = fetch.progressData;
  params.outputFile = fetch.partPath;
  params.resumeOutput = true;
  params.maxFileBytes = fetch.size > 0 ? fetch.size : 0;
  params.overMaxFile = &transfer.overSize;
  // libcurl never reuses a connection whose answer was cut off, so the ask
  // after a stall goes over a fresh one.
  if (fetch.connection) {
    params.connection = fetch.connection;
    params.noCache = false;
  }
  if (fetch.turn) fetch.turn->Begin();
  transfer.saved = SavedToFile(LoggedHttpRequest(context, url, params));
  const int64_t now = FileSizeOrNone(fetch.partPath);
  // A range from the end of the whole file: the server has nothing more to
  // give, which is no failure of the server's; the file is checked as it is.
  if (!transfer.saved && transfer.status == kRangeNotSatisfiable && fetch.size > 0 && now == fetch.size)
    transfer.saved = true;
  transfer.again = !transfer.saved && !transfer.overSize && (transfer.stalled || now > kept);
  if (fetch.turn) fetch.turn->End(transfer.again);
  return transfer;
}

Result FetchResumable(const InstallContext& context, const ResumableFetch& fetch) {
  const auto note = [&](const std::string& line) {
    if (fetch.note) fetch.note(line);
    else context.Report().Note(line);
  };
  Result failure = Result::Fail(fetch.what + " not fetched", fetch.path);
  int attempt = 0;
  while (attempt < fetch.attempts && !Stopped(context, fetch)) {
    int64_t kept = FileSizeOrNone(fetch.partPath);
    if (fetch.size >= 0 && kept > fetch.size) {
      // Longer than the file can be: nothing in it to go on from.
      DeleteFileA(fetch.partPath.c_str());
      note("removed " + fetch.partPath + ": " + std::to_string(kept) + " bytes, the list says " +
           std::to_string(fetch.size));
      kept = -1;
    }
    const std::string server = context.ServerBase();
    const std::string url = ServerUrlOn(context, server, fetch.path);
    // A ".part" already whole (a kill came before its check) is checked as
    // it is: asking for the rest of it would only earn a 416.
    const bool asked = !(fetch.size >= 0 && kept == fetch.size);
    Transfer transfer;
    transfer.saved = !asked;
    if (asked) transfer = TransferOnce(context, fetch, url, kept);
    bool serverFailed = asked;
    if (transfer.saved) {
      // (A whole answer shorter than the listed size fails the check as well.)
      Result why;
      const PartCheck checked = fetch.check(why);
      if (checked == PartCheck::kTaken) return Result::Ok();
      failure = why;
      if (asked) failure.Http(transfer.status);
      if (checked == PartCheck::kFinal) break;
      if (checked == PartCheck::kLocal) {
        serverFailed = false;  // the server gave what it gave; our side is at fault
      } else {
        // Damaged on the server or on the way: never used, fetched anew.
        DeleteFileA(fetch.partPath.c_str());
        if (!asked) {
          // An earlier run's bytes: no server is to blame.
          note(failure.Describe());
          continue;
        }
        if (!fetch.retryDamaged && !context.ServerFailed(server)) break;
        if (!fetch.retryDamaged) {
          note(failure.Describe());
          continue;
        }
      }
    } else if (transfer.overSize) {
      // A server that sends more than the list says is not giving the file:
      // nothing it sent is kept.
      DeleteFileA(fetch.partPath.c_str());
      failure = Result::Fail(fetch.what + " answer longer than the listed " + std::to_string(fetch.size) + " bytes",
                             url)
                    .Http(transfer.status);
    } else {
      // What did arrive stays in the ".part" for the next attempt.
      failure = Result::Fail(fetch.what + (transfer.stalled ? " stalled (no byte came for a while)" : " download"),
                             url)
                    .Http(transfer.status);
    }
    note(failure.Describe());
    if (Stopped(context, fetch)) break;
    // Another server is asked at once (going on from the bytes this one
    // gave: the whole file must pass the check either way); the last one
    // left gets the attempts.
    if (serverFailed && context.ServerFailed(server)) continue;
    ++attempt;
    if (transfer.again) continue;
    if (!context.Pause(fetch.retryWaitMs)) break;
  }
  return failure;
}

}  // namespace zir
