// Package list and volume downloads over HttpRequest, verified with `digests`.
#include "package_download.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

#include "digest_service.h"
#include "http_request.h"
#include "install_driver.h"
#include "installer_state.h"
#include "process_utils.h"
#include "text.h"

namespace zir {

// The café's uplink drops often: three tries, three seconds apart.
constexpr int kVolumeAttempts = 3;
constexpr DWORD kVolumeRetryWaitMs = 3000;
// Volumes are large: the transfer gets the routine's long time-out.
constexpr int32_t kVolumeTimeoutMs = -1;

// The last percentage shown by DownloadProgress: the transfer reports many
// times a second, and every page update is a synchronous trip to the UI thread.
static std::atomic<int> lastShownPercent{-1};

static bool CachedVolumeMatches(const std::string& path, const std::string& md5);

std::string TimeStampText(bool secondsOnly) {
  SYSTEMTIME epoch{};
  epoch.wYear = 1970;
  epoch.wMonth = 1;
  epoch.wDay = 1;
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
  long long seconds = static_cast<long long>((b.QuadPart - a.QuadPart) / 10000000ULL);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld%03u", seconds, static_cast<unsigned>(now.wMilliseconds));
  std::string text = buf;
  if (secondsOnly && text.size() > 10) text.resize(10);
  return text;
}

std::string ServerUrl(const std::string& path) {
  const InstallerState& s = State();
  std::string url = s.baseUrl + s.channel + path;
  if (s.debugMode) url += "?t=" + TimeStampText(false);
  return url;
}

std::string CacheFolder() { return State().ownFolder + "cache\\"; }

std::string VolumePath(const PackageList& list, const std::string& suffix) {
  return CacheFolder() + list.time + "_setup.7z." + suffix;
}

static bool CachedVolumeMatches(const std::string& path, const std::string& md5) {
  if (!PathExists(path) || !State().digests) return false;
  std::string actual = LowerAscii(State().digests->Md5OfFile(path));
  return !actual.empty() && actual == LowerAscii(md5);
}

bool FetchVolumes(const PackageList& list, const std::function<void(int32_t, int32_t)>& beforeVolume) {
  const int32_t n = static_cast<int32_t>(list.volumes.size());
  for (int32_t j = 0; j < n; ++j) {
    if (beforeVolume) beforeVolume(j + 1, n);
    const PackageVolume& volume = list.volumes[j];
    const std::string local = VolumePath(list, volume.suffix);
    bool done = false;
    for (int attempt = 0; attempt < kVolumeAttempts && !done; ++attempt) {
      EnsureFolderFor(local);
      if (CachedVolumeMatches(local, volume.md5)) {
        done = true;
        break;
      }
      lastShownPercent = -1;
      HttpRequestParams params;
      params.timeoutMs = kVolumeTimeoutMs;
      params.progressHandler = DownloadProgress;
      params.progressData = volume.size;
      params.outputFile = local;
      // Downloaded code is checked before anything uses it: a transfer that
      // arrived but does not match the list counts as a failed attempt.
      if (SavedToFile(HttpRequest(ServerUrl("/" + list.time + "_setup.7z." + volume.suffix), params)) &&
          CachedVolumeMatches(local, volume.md5)) {
        done = true;
        break;
      }
      // Once the window is closing every further attempt is aborted anyway;
      // the shutdown is waiting for this thread, so the pauses are skipped.
      if (State().closing.load()) break;
      Sleep(kVolumeRetryWaitMs);
    }
    if (!done) return false;
  }
  return true;
}

int DownloadProgress(uintptr_t userData, int64_t, int64_t downloaded, int64_t, int64_t) {
  if (State().closing.load()) return 1;
  const uint32_t size = static_cast<uint32_t>(userData);
  // A list that gives no size leaves the bar where it is.
  if (size == 0) return 0;
  double fraction = static_cast<double>(downloaded) / size;
  if (fraction > 1.0) fraction = 1.0;
  const int percent = static_cast<int>(fraction * 100.0);
  if (lastShownPercent.exchange(percent) != percent) SetProgress(static_cast<float>(percent) / 100.0f);
  return 0;
}

}  // namespace zir
