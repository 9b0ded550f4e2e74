// Volume downloads over HttpRequest, verified with `digests`: a few worker
// threads take the volumes in list order; one bar and one count of finished
// volumes cover them all.
#include "volume_download.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "digest_service.h"
#include "fetch_progress.h"
#include "files.h"
#include "http_request.h"
#include "install_log.h"
#include "install_names.h"
#include "package_download.h"
#include "signature.h"
#include "text.h"

namespace zir {

// The café's uplink drops often: three tries, three seconds apart.
constexpr int kVolumeAttempts = names::kAttempts;
constexpr DWORD kVolumeRetryWaitMs = names::kRetryWaitMs;
// Volumes are large: the transfer gets the routine's long time-out, and the
// low-speed limit ends one whose server has gone silent.
constexpr int32_t kVolumeTimeoutMs = -1;

static bool VolumeMatches(const InstallContext& context, const std::string& path, const PackageVolume& volume);
static bool PauseBeforeRetry(const InstallContext& context);
static Result ObtainVolume(const InstallContext& context, const PackageList& list, size_t index,
                           FetchProgress& progress);

// The MD5 always; the SHA-256 as well when the (signed) list names one, so
// a volume made to collide with the MD5 is still refused.
static bool VolumeMatches(const InstallContext& context, const std::string& path, const PackageVolume& volume) {
  if (!context.digests || !PathExists(path)) return false;
  const std::string actual = LowerAscii(context.digests->Md5OfFile(path));
  if (actual.empty() || actual != LowerAscii(volume.md5)) return false;
  if (volume.sha256.empty()) return true;
  const std::string sha256 = LowerAscii(Sha256OfFile(path));
  return !sha256.empty() && sha256 == LowerAscii(volume.sha256);
}

// False when the run is closing: the shutdown is waiting for this thread, and
// every further attempt would be aborted anyway.
static bool PauseBeforeRetry(const InstallContext& context) { return context.Pause(kVolumeRetryWaitMs); }

// One volume: the cached copy when it matches, otherwise downloaded into its
// ".part" file, going on from what an earlier attempt left there, and renamed
// into place once the whole file matches the list.
static Result ObtainVolume(const InstallContext& context, const PackageList& list, size_t index,
                           FetchProgress& progress) {
  const PackageVolume& volume = list.volumes[index];
  const std::string local = VolumePath(context, list, volume.suffix);
  const std::string partial = PartialPath(local);
  const std::string path = "/" + list.time + names::kVolumeInfix + volume.suffix;
  Result failure;
  int attempt = 0;
  while (attempt < kVolumeAttempts) {
    if (VolumeMatches(context, local, volume)) return Result::Ok();
    const std::string server = context.ServerBase();
    const std::string url = ServerUrlOn(context, server, path);
    DownloadWatch watch{&context, volume.size, -1, &progress, index};
    int32_t status = 0;
    HttpRequestParams params;
    params.timeoutMs = kVolumeTimeoutMs;
    if (context.stallSeconds > 0) params.lowSpeedSeconds = context.stallSeconds;
    params.statusCode = &status;
    params.progressHandler = DownloadProgress;
    params.progressData = reinterpret_cast<uintptr_t>(&watch);
    params.outputFile = partial;
    params.resumeOutput = true;
    // Downloaded code is checked before anything uses it: a transfer that
    // arrived but does not match the list counts as a failed attempt.
    const bool saved = SavedToFile(LoggedHttpRequest(context, url, params));
    bool serverFailed = true;
    if (saved && VolumeMatches(context, partial, volume)) {
      if (MoveFileExA(partial.c_str(), local.c_str(), MOVEFILE_REPLACE_EXISTING)) return Result::Ok();
      failure = Result::FailWithLastError("volume rename", local);
      serverFailed = false;  // the server gave what the list names
    } else if (saved) {
      // The whole answer arrived and is wrong: going on from it could never
      // match, so the next attempt starts over.
      DeleteFileA(partial.c_str());
      failure = Result::Fail("volume digest check", url).Http(status);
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

Result FetchVolumes(const InstallContext& context, const PackageList& list,
                    const std::function<void(int32_t, int32_t)>& volumesDone) {
  std::vector<uint64_t> sizes;
  for (const PackageVolume& volume : list.volumes) sizes.push_back(volume.size);
  FetchProgress progress(context, std::move(sizes), volumesDone);
  if (!list.volumes.empty()) EnsureFolderFor(context.CacheFolder());
  return progress.RunAll(context.volumeJobs, [&context, &list, &progress](size_t index, size_t) {
    return ObtainVolume(context, list, index, progress);
  });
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
