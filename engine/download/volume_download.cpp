// Volume downloads over HttpRequest, verified with `digests`: a few worker
// threads take the volumes in list order; one bar and one count of finished
// volumes cover them all.
#include "engine/download/volume_download.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "digest_service.h"
#include "engine/download/fetch_progress.h"
#include "engine/download/package_download.h"
#include "engine/download/volume_handover.h"
#include "engine/install/install_log.h"
#include "files.h"
#include "handles.h"
#include "http_request.h"
#include "install_names.h"
#include "private_folder.h"
#include "signature.h"
#include "text.h"

namespace zir {

// The café's uplink drops often: three tries, three seconds apart.
constexpr int kVolumeAttempts = names::kAttempts;
constexpr DWORD kVolumeRetryWaitMs = names::kRetryWaitMs;
// Volumes are large: the transfer gets the routine's long time-out, and the
// low-speed limit ends one whose server has gone silent.
constexpr int32_t kVolumeTimeoutMs = -1;
// Volumes handed to an extraction are transferred one at a time: it can
// read a volume only once the volume is whole and verified, and transfers
// side by side would all complete near the end, leaving their extraction
// for after the last byte. One at a time, each arrives at the line's whole
// rate and only the last one's extraction is left then. Two workers: the
// next transfer runs while the one before is being hashed.
constexpr int32_t kHandedVolumeJobs = 2;

// The transfers of volumes handed to an extraction: one at a time, in the
// handover's order.
struct HandedTransfers {
  VolumeHandover& handover;
  std::mutex one;
};

static Result OpenVerified(const InstallContext& context, const std::string& path, const PackageVolume& volume,
                           UniqueHandle& verified);
static int64_t SizeOf(const std::string& path);
static bool PauseBeforeRetry(const InstallContext& context);
static Result ObtainVolume(const InstallContext& context, const PackageList& list, size_t index,
                           FetchProgress& progress, UniqueHandle& verified, HandedTransfers* transfers);
static std::string StartHeaderOf(HANDLE file);

// The volume at `path`, hashed once through a handle that lets others read
// but neither write, rename nor delete it; on a match the handle is kept in
// `verified`, so the file stays what was hashed. The MD5 always; the SHA-256
// as well when the (signed) list names one, so a volume made to collide
// with the MD5 is still refused.
static Result OpenVerified(const InstallContext& context, const std::string& path, const PackageVolume& volume,
                           UniqueHandle& verified) {
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return Result::FailWithLastError("open volume", path);
  const FileDigests digests = DigestsOfOpenFile(file.get());
  if (!digests.failure.empty()) return Result::Fail("hash volume (" + digests.failure + ")", path);
  if (LowerAscii(digests.md5) != LowerAscii(volume.md5)) return Result::Fail("volume MD5 differs from the list", path);
  if (!volume.sha256.empty() && LowerAscii(digests.sha256) != LowerAscii(volume.sha256))
    return Result::Fail("volume SHA-256 differs from the list", path);
  verified = std::move(file);
  return Result::Ok();
}

// -1 when there is no such file.
static int64_t SizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// False when the run is closing: the shutdown is waiting for this thread, and
// every further attempt would be aborted anyway.
static bool PauseBeforeRetry(const InstallContext& context) { return context.Pause(kVolumeRetryWaitMs); }

// One volume: the cached copy when it matches, otherwise downloaded into its
// ".part" file, going on from what an earlier attempt left there (never past
// the listed size), renamed into place once whole and checked there. With
// `transfers`, one worker's transfer runs at a time, in the fetch order.
static Result ObtainVolume(const InstallContext& context, const PackageList& list, size_t index,
                           FetchProgress& progress, UniqueHandle& verified, HandedTransfers* transfers) {
  const PackageVolume& volume = list.volumes[index];
  const std::string local = VolumePath(context, list, volume.suffix);
  const std::string partial = PartialPath(local);
  const std::string path = "/" + list.time + names::kVolumeInfix + volume.suffix;
  Result failure;
  int attempt = 0;
  while (attempt < kVolumeAttempts) {
    if (OpenVerified(context, local, volume, verified)) return Result::Ok();
    const int64_t kept = SizeOf(partial);
    if (kept > volume.size) {
      // Longer than the volume can be: nothing in it to go on from.
      DeleteFileA(partial.c_str());
      progress.Note("removed " + partial + ": " + std::to_string(kept) + " bytes, the list says " +
                    std::to_string(volume.size));
    }
    const std::string server = context.ServerBase();
    const std::string url = ServerUrlOn(context, server, path);
    // A whole ".part" (a rename an earlier run did not get to) is checked
    // as it is; asking for the rest of it would only earn a 416.
    const bool asked = kept != volume.size;
    bool whole = !asked;
    int32_t status = 0;
    bool overSize = false;
    if (asked) {
      DownloadWatch watch{&context, volume.size, -1, &progress, index};
      HttpRequestParams params;
      params.timeoutMs = kVolumeTimeoutMs;
      if (context.stallSeconds > 0) params.lowSpeedSeconds = context.stallSeconds;
      params.statusCode = &status;
      params.progressHandler = DownloadProgress;
      params.progressData = reinterpret_cast<uintptr_t>(&watch);
      params.outputFile = partial;
      params.resumeOutput = true;
      params.maxFileBytes = volume.size;
      params.overMaxFile = &overSize;
      std::unique_lock<std::mutex> turn;
      if (transfers) {
        transfers->handover.AwaitTurn(index);
        turn = std::unique_lock<std::mutex>(transfers->one);
        transfers->handover.TurnPassed(index);
      }
      whole = SavedToFile(LoggedHttpRequest(context, url, params));
    }
    bool serverFailed = asked;
    if (whole) {
      // Downloaded code is checked before anything uses it: a transfer that
      // arrived but does not match the list counts as a failed attempt, and
      // going on from it could never match, so the next attempt starts over.
      if (!MoveFileExA(partial.c_str(), local.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        failure = Result::FailWithLastError("volume rename", local);
        serverFailed = false;  // the server gave what it gave; the cache is at fault
      } else if (Result checked = OpenVerified(context, local, volume, verified); checked) {
        return Result::Ok();
      } else {
        DeleteFileA(local.c_str());
        failure = Result::Fail("volume digest check (" + checked.what() + ")", url).Http(status);
      }
    } else if (overSize) {
      // A server that sends more than the list says is not giving the
      // volume: nothing it sent is kept for the next attempt.
      DeleteFileA(partial.c_str());
      failure = Result::Fail("volume answer longer than the listed " + std::to_string(volume.size) + " bytes", url)
                    .Http(status);
    } else {
      // What did arrive stays in the ".part" file for the next attempt.
      failure = Result::Fail("volume download", url).Http(status);
    }
    progress.Note(failure.Describe());
    if (progress.Failed() || context.Closing()) break;
    // Another server is asked at once (going on from the bytes this one
    // gave: the whole file must match the list either way); the last one
    // left gets the retries.
    if (serverFailed && context.ServerFailed(server)) continue;
    ++attempt;
    if (!PauseBeforeRetry(context)) break;
  }
  return failure;
}

// The first bytes of a held volume (empty when they cannot be read): for
// volume 1, the archive's start header.
static std::string StartHeaderOf(HANDLE file) {
  std::string bytes(kArchiveStartHeaderSize, '\0');
  LARGE_INTEGER start{};
  DWORD read = 0;
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN) ||
      !ReadFile(file, &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr))
    read = 0;
  bytes.resize(read);
  return bytes;
}

Result FetchVolumes(const InstallContext& context, const PackageList& list,
                    const std::function<void(int32_t, int32_t)>& volumesDone, HeldVolumes* held,
                    VolumeHandover* handover) {
  std::vector<uint64_t> sizes;
  for (const PackageVolume& volume : list.volumes) sizes.push_back(static_cast<uint64_t>(volume.size));
  FetchProgress progress(context, std::move(sizes), volumesDone);
  // Nobody else may put a file here between its check and its extraction,
  // nor point the folder elsewhere.
  if (!list.volumes.empty()) {
    if (Result cache = PreparePrivateFolder(context.CacheFolder()); !cache) return cache;
  }
  HeldVolumes ownHeld;
  HeldVolumes& verified = held ? *held : ownHeld;
  verified.Resize(list.volumes.size());
  std::function<size_t(size_t)> order;
  std::unique_ptr<HandedTransfers> transfers;
  if (handover) {
    progress.StopOn(&handover->abandoned());
    order = [handover](size_t position) { return handover->VolumeAt(position); };
    transfers.reset(new HandedTransfers{*handover, {}});
  }
  // Each volume is one worker's: its slot is written by that worker alone.
  const Result fetched = progress.RunAll(
      handover ? kHandedVolumeJobs : context.volumeJobs,
      [&context, &list, &progress, &verified, &transfers, handover](size_t index, size_t) {
        UniqueHandle file;
        Result obtained = ObtainVolume(context, list, index, progress, file, transfers.get());
        // A volume the cache held needed no transfer: the next one's may begin.
        if (handover) handover->TurnPassed(index);
        // Volume 1's start header says which volume to fetch next.
        if (handover && index == 0) handover->FirstSettled(obtained ? StartHeaderOf(file.get()) : "", obtained.ok());
        if (obtained) verified.Hold(index, std::move(file));
        if (obtained && handover) handover->HandOver(index);
        return obtained;
      },
      order);
  if (handover) handover->FetchEnded();
  return fetched;
}

int DownloadProgress(uintptr_t userData, int64_t, int64_t downloaded, int64_t, int64_t) {
  auto* watch = reinterpret_cast<DownloadWatch*>(userData);
  if (!watch || !watch->context) return 0;
  if (watch->context->Closing()) return 1;
  if (watch->shared) {
    if (watch->shared->Failed()) return 1;
    watch->shared->Received(watch->slot, static_cast<uint64_t>(std::max<int64_t>(downloaded, 0)));
    return 0;
  }
  // A list that gives no size leaves the bar where it is.
  if (watch->size == 0) return 0;
  double fraction = static_cast<double>(downloaded) / watch->size;
  if (fraction > 1.0) fraction = 1.0;
  const int percent = static_cast<int>(fraction * 100.0);
  // The transfer reports many times a second, and every page update is a
  // synchronous trip to the UI thread: only a new percentage is shown.
  if (watch->lastShownPercent != percent) {
    watch->lastShownPercent = percent;
    watch->context->Report().Progress(static_cast<float>(percent) / 100.0f);
  }
  return 0;
}

}  // namespace zir
