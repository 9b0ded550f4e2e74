// The package list ("setup.update") and the package's 7z volumes: where they
// come from (the download server, the local override, the volume cache) and
// how a download reports its progress.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "install_context.h"
#include "result.h"

namespace zir {

// Seconds since 1970-01-01 08:00:00 local time, followed by the current
// local milliseconds in three digits (13 digits at UTC+8); with secondsOnly,
// the first 10 characters only.
std::string TimeStampText(bool secondsOnly = false);

// Base URL + channel + path, with "?t=" + TimeStampText() in debug mode: of
// the server the run asks now, or of `base`.
std::string ServerUrl(const InstallContext& context, const std::string& path);
std::string ServerUrlOn(const InstallContext& context, const std::string& base, const std::string& path);

struct PackageVolume {
  std::string suffix;    // member name under "7z": "001", "002", ...
  std::string md5;       // as listed
  std::string sha256;    // as listed; empty when the list names none
  uint32_t size = 0;     // low 32 bits of the listed size; only for the bar
};

// The release's file index beside the list ("files" in the signed list):
// what the per-file store is read through. Empty name: the list names none.
struct ListedFileIndex {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
};

struct PackageList {
  std::string text;      // as received (local code page)
  std::string time;      // "time": the prefix of every volume file name
  std::vector<PackageVolume> volumes;  // in download order
  ListedFileIndex files;
};

// Parses a list text (package_list.cpp). False when it is not JSON; true
// with the volumes read otherwise (possibly none, possibly unusable names).
bool ParsePackageList(const std::string& text, PackageList& list);

// Obtains the list: up to three attempts, 3000 ms apart. Each attempt reads
// ownFolder + "setup.update" when present, otherwise asks the server
// while no text is held; a text that does not parse is parsed again, not
// requested again. True when the list parsed, names at least one volume,
// and its stamp and every volume suffix are plain names (a list that would
// put a volume outside the cache folder is refused). When the installer
// carries the publisher key, the list must also carry the publisher's
// signature ("setup.update.sig" beside it, locally or on the server).
// The reason of a failure names the URL and the HTTP status, or the refused
// name.
Result FetchPackageList(const InstallContext& context, PackageList& list);

// The cache file of the volume with suffix s.
std::string VolumePath(const InstallContext& context, const PackageList& list, const std::string& suffix);

// Takes every volume from the cache (when its MD5 matches) or downloads it,
// up to context.volumeJobs volumes at once (volume_download.cpp). Each volume
// gets up to three attempts, 3000 ms apart (a pause that ends at once when
// closing); an attempt goes on from the bytes an earlier one left, and a
// download only counts when the whole file then has the listed MD5 (and the
// listed SHA-256, when given).
// `volumesDone` (volumes finished, count) runs once before the first volume
// and after each volume is in place, on one thread at a time. After a volume
// fails no further volume starts and those under way are stopped; the first
// failure is returned, naming its URL and the last attempt's HTTP status.
Result FetchVolumes(const InstallContext& context, const PackageList& list,
                    const std::function<void(int32_t, int32_t)>& volumesDone);

class FetchProgress;

// What DownloadProgress watches: the run and the volume's listed size; with
// `shared`, the volume's slot in the bar of all volumes instead.
struct DownloadWatch {
  const InstallContext* context = nullptr;
  uint32_t size = 0;
  int lastShownPercent = -1;
  FetchProgress* shared = nullptr;
  size_t slot = 0;
};

// The transfer's progress handler; userData points at a DownloadWatch.
// Aborts (1) once the run is closing or the shared fetch has failed;
// otherwise moves the bar.
int DownloadProgress(uintptr_t userData, int64_t downloadTotal, int64_t downloaded, int64_t uploadTotal,
                     int64_t uploaded);

}  // namespace zir
