// Package list and volume downloads over HttpRequest, verified with `digests`.
#include "package_download.h"

#include <windows.h>

#include <cstdio>

#include "digest_service.h"
#include "files.h"
#include "http_request.h"
#include "install_log.h"
#include "install_names.h"
#include "signature.h"
#include "text.h"

namespace zir {

// The café's uplink drops often: three tries, three seconds apart.
constexpr int kVolumeAttempts = names::kAttempts;
constexpr DWORD kVolumeRetryWaitMs = names::kRetryWaitMs;
// Volumes are large: the transfer gets the routine's long time-out.
constexpr int32_t kVolumeTimeoutMs = -1;

static bool CachedVolumeMatches(const InstallContext& context, const std::string& path, const PackageVolume& volume);

std::string TimeStampText(bool secondsOnly) {
  SYSTEMTIME epoch{};
  epoch.wYear = 1970;
  epoch.wMonth = 1;
  epoch.wDay = 1;
  // Both times are local clock values, so starting at 08:00 gives Unix time on a clock set to
  // UTC+8.
  epoch.wHour = 8;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  FILETIME epochFt, nowFt;
  SystemTimeToFileTime(&epoch, &epochFt);
  SystemTimeToFileTime(&now, &nowFt);
  ULARGE_INTEGER a, b;
  a.LowPart = epochFt.dwLowDateTime;
  a.HighPart = epochFt.dwHighDateTime;
  b.LowPart = nowFt.dwLowDateTime;
  b.HighPart = nowFt.dwHighDateTime;
  // FILETIME counts steps of 100 ns, ten million to the second.
  long long seconds = static_cast<long long>((b.QuadPart - a.QuadPart) / 10000000ULL);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld%03u", seconds, static_cast<unsigned>(now.wMilliseconds));
  std::string text = buf;
  // 1700000000 seconds and 45 ms give "1700000000045"; the first ten characters are the seconds,
  // as long as these have ten digits.
  if (secondsOnly && text.size() > 10) text.resize(10);
  return text;
}

std::string ServerUrl(const InstallContext& context, const std::string& path) {
  std::string url = context.baseUrl + context.channel + path;
  if (context.debugMode) url += "?t=" + TimeStampText(false);
  return url;
}

std::string VolumePath(const InstallContext& context, const PackageList& list, const std::string& suffix) {
  return context.CacheFolder() + list.time + names::kVolumeInfix + suffix;
}

// The MD5 always; the SHA-256 as well when the (signed) list names one, so
// a volume made to collide with the MD5 is still refused.
static bool CachedVolumeMatches(const InstallContext& context, const std::string& path, const PackageVolume& volume) {
  if (!PathExists(path) || !context.digests) return false;
  std::string actual = LowerAscii(context.digests->Md5OfFile(path));
  if (actual.empty() || actual != LowerAscii(volume.md5)) return false;
  if (volume.sha256.empty()) return true;
  const std::string sha256 = LowerAscii(Sha256OfFile(path));
  return !sha256.empty() && sha256 == LowerAscii(volume.sha256);
}

Result FetchVolumes(const InstallContext& context, const PackageList& list,
                    const std::function<void(int32_t, int32_t)>& beforeVolume) {
  const int32_t n = static_cast<int32_t>(list.volumes.size());
  for (int32_t j = 0; j < n; ++j) {
    if (beforeVolume) beforeVolume(j + 1, n);
    const PackageVolume& volume = list.volumes[j];
    const std::string local = VolumePath(context, list, volume.suffix);
    const std::string url = ServerUrl(context, "/" + list.time + names::kVolumeInfix + volume.suffix);
    Result failure;
    bool done = false;
    for (int attempt = 0; attempt < kVolumeAttempts && !done; ++attempt) {
      EnsureFolderFor(local);
      if (CachedVolumeMatches(context, local, volume)) {
        done = true;
        break;
      }
      DownloadWatch watch{&context, volume.size};
      int32_t status = 0;
      HttpRequestParams params;
      params.timeoutMs = kVolumeTimeoutMs;
      params.statusCode = &status;
      params.progressHandler = DownloadProgress;
      params.progressData = reinterpret_cast<uintptr_t>(&watch);
      params.outputFile = local;
      // Downloaded code is checked before anything uses it: a transfer that
      // arrived but does not match the list counts as a failed attempt.
      const bool saved = SavedToFile(LoggedHttpRequest(context, url, params));
      if (saved && CachedVolumeMatches(context, local, volume)) {
        done = true;
        break;
      }
      failure = Result::Fail(saved ? "volume digest check" : "volume download", url).Http(status);
      context.Report().Note(failure.Describe());
      // Once the window is closing every further attempt is aborted anyway;
      // the shutdown is waiting for this thread, so the pause ends at once.
      if (!context.Pause(kVolumeRetryWaitMs)) break;
    }
    if (!done) return failure;
  }
  return Result::Ok();
}

int DownloadProgress(uintptr_t userData, int64_t, int64_t downloaded, int64_t, int64_t) {
  auto* watch = reinterpret_cast<DownloadWatch*>(userData);
  if (!watch || !watch->context) return 0;
  if (watch->context->Closing()) return 1;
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
