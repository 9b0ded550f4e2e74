// The package list ("setup.update") and the package's 7z volumes: where they
// come from (the download server, the local override, the volume cache) and
// how a download reports its progress.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/install/install_context.h"
#include "formats/package_list.h"
#include "formats/release_stamp.h"
#include "handles.h"
#include "result.h"

namespace zir {

class VolumeHandover;

// Seconds since 1970-01-01 08:00:00 local time, followed by the current
// local milliseconds in three digits (13 digits at UTC+8); with secondsOnly,
// the first 10 characters only.
std::string TimeStampText(bool secondsOnly = false);

// Base URL + channel + path, with "?t=" + TimeStampText() in debug mode: of
// the server the run asks now, or of `base`.
std::string ServerUrl(const InstallContext& context, const std::string& path);
std::string ServerUrlOn(const InstallContext& context, const std::string& base, const std::string& path);

// Obtains the list: up to three attempts, 3000 ms apart. Each attempt reads
// ownFolder + "setup.update" when present, otherwise asks the server
// while no text is held; a text that does not parse is parsed again, not
// requested again. True when the list parsed, names at least one volume,
// its stamp and every volume suffix are plain names (a list that would put
// a volume outside the cache folder is refused), and every volume has a
// positive size (the bound of its download). When the installer
// carries the publisher key, the list must also carry the publisher's
// signature ("setup.update.sig" beside it, locally or on the server).
// The reason of a failure names the URL and the HTTP status, or the refused
// name.
Result FetchPackageList(const InstallContext& context, PackageList& list);

// Whether a fetched list may be installed over the release recorded in
// `installed` (null: nothing recorded) at the local clock `nowMs` (Unix
// milliseconds). A list older than the installed release, or whose stamp
// cannot be ordered against it, is refused with kOlderRelease (an equal
// stamp is a re-run); a list past its expiry with kExpired; an expiry that
// is no number with kList. The reason names both stamps, or the expiry and
// the clock.
Result CheckListAgainst(const PackageList& list, const ReleaseRecord* installed, int64_t nowMs,
                        RunFailure& failure);

// CheckListAgainst with the record of context.installFolder and the local
// clock; an unreadable record counts as none (whoever could damage it could
// as well delete it) and is noted.
Result CheckListIsCurrent(const InstallContext& context, const PackageList& list, RunFailure& failure);

// The local clock as Unix time in milliseconds.
int64_t UnixTimeMs();

// The cache file of the volume with suffix s.
std::string VolumePath(const InstallContext& context, const PackageList& list, const std::string& suffix);

// The volumes as verified, each held open through a handle that lets others
// read it but neither write, rename nor delete it: the archiver, opening
// them by name, reads the very bytes that were hashed. Released once the
// extraction is done (or the run ends).
class HeldVolumes {
 public:
  void Resize(size_t count) { files_.resize(count); }
  // Each worker holds only its own volume's slot.
  void Hold(size_t index, UniqueHandle file) { files_[index] = std::move(file); }
  bool IsHeld(size_t index) const { return index < files_.size() && files_[index].valid(); }
  void Release() { files_.clear(); }

 private:
  std::vector<UniqueHandle> files_;
};

// Takes every volume from the cache (when its MD5 matches) or downloads it,
// up to context.volumeJobs volumes at once (volume_download.cpp). Each volume
// gets up to three attempts, 3000 ms apart (a pause that ends at once when
// closing); an attempt goes on from the bytes an earlier one left, and a
// download only counts when the whole file then has the listed MD5 (and the
// listed SHA-256, when given). No download grows past the volume's listed
// size: an answer that would is cut there, fails its attempt and leaves
// nothing behind; a ".part" longer than the size is deleted. The cache
// folder is made (or taken, when it is no reparse point) with a DACL that
// lets in only the installing user, SYSTEM and Administrators. Every volume
// is hashed once: a cached one through the handle `held` keeps, a
// downloaded one as it arrives and its rest through that handle (with
// `held` null, the volumes are let go on return). Volumes larger than a
// piece come in pieces over several connections (resumable_fetch.h).
// `volumesDone` (volumes finished, count) runs once before the first volume
// and after each volume is in place, on one thread at a time. After a volume
// fails no further volume starts and those under way are stopped; the first
// failure is returned, naming its URL and the last attempt's HTTP status.
// With `handover` (an extraction reads the volumes as they come), the
// volumes come in its order (volume_handover.h), each is handed over as
// soon as it is held, and its abandonment stops the fetch.
Result FetchVolumes(const InstallContext& context, const PackageList& list,
                    const std::function<void(int32_t, int32_t)>& volumesDone, HeldVolumes* held = nullptr,
                    VolumeHandover* handover = nullptr);

class FetchProgress;

// What DownloadProgress watches: the run and the volume's listed size; with
// `shared`, the volume's slot in the bar of all volumes instead.
struct DownloadWatch {
  const InstallContext* context = nullptr;
  int64_t size = 0;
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
