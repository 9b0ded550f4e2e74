// Volume downloads over HttpRequest, verified with `digests`: a few worker
// threads take the volumes in list order; one bar and one count of finished
// volumes cover them all.
#include "engine/download/volume_download.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "digest_service.h"
#include "engine/download/arriving_digests.h"
#include "engine/download/fetch_progress.h"
#include "engine/download/package_download.h"
#include "engine/download/resumable_fetch.h"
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
// Volumes handed to an extraction are transferred one at a time: it can
// read a volume only once the volume is whole and verified, and transfers
// side by side would all complete near the end, leaving their extraction
// for after the last byte. One at a time, each arrives at the line's whole
// rate and only the last one's extraction is left then. Two workers: the
// next transfer runs while the one before is checked and handed over.
constexpr int32_t kHandedVolumeJobs = 2;

namespace {
// The transfers of volumes handed to an extraction: one at a time, in the
// handover's order, a volume asked again at once keeping its place.
class HandedTurn : public TransferTurn {
 public:
  HandedTurn(VolumeHandover& handover, size_t index) : handover_(handover), index_(index) {}
  ~HandedTurn() override { handover_.TransferOver(index_); }
  HandedTurn(const HandedTurn&) = delete;
  HandedTurn& operator=(const HandedTurn&) = delete;
  void Begin() override { handover_.BeginTransfer(index_); }
  void End(bool again) override { handover_.EndTransfer(index_, again); }

 private:
  VolumeHandover& handover_;
  const size_t index_;
};
}  // namespace

static Result MatchesList(const FileDigests& digests, const PackageVolume& volume, const std::string& path);
static Result OpenVerified(const InstallContext& context, const std::string& path, const PackageVolume& volume,
                           UniqueHandle& verified);
static PartCheck TakeDownloadedVolume(const std::string& partial, const std::string& local,
                                      const PackageVolume& volume, ArrivingDigests& digests, UniqueHandle& verified,
                                      Result& why);
static Result ObtainVolume(const InstallContext& context, const PackageList& list, size_t index,
                           FetchProgress& progress, UniqueHandle& verified, VolumeHandover* handover,
                           PieceConnections* pieceConnections);
static std::string StartHeaderOf(HANDLE file);

// The MD5 always; the SHA-256 as well when the (signed) list names one, so
// a volume made to collide with the MD5 is still refused.
static Result MatchesList(const FileDigests& digests, const PackageVolume& volume, const std::string& path) {
  if (!digests.failure.empty()) return Result::Fail("hash volume (" + digests.failure + ")", path);
  if (LowerAscii(digests.md5) != LowerAscii(volume.md5)) return Result::Fail("volume MD5 differs from the list", path);
  if (!volume.sha256.empty() && LowerAscii(digests.sha256) != LowerAscii(volume.sha256))
    return Result::Fail("volume SHA-256 differs from the list", path);
  return Result::Ok();
}

// The volume at `path`, hashed once through a handle that lets others read
// but neither write, rename nor delete it; on a match the handle is kept in
// `verified`, so the file stays what was hashed.
static Result OpenVerified(const InstallContext& context, const std::string& path, const PackageVolume& volume,
                           UniqueHandle& verified) {
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return Result::FailWithLastError("open volume", path);
  if (Result matches = MatchesList(DigestsOfOpenFile(file.get()), volume, path); !matches) return matches;
  verified = std::move(file);
  return Result::Ok();
}

// Downloaded code is checked before anything uses it: the whole ".part" is
// renamed into place and opened through a handle that lets others read but
// neither write, rename nor delete it; the bytes hashed while it arrived
// (read back from the file, each once it and all before it were written:
// no transfer writes there again) plus the rest, hashed through that
// handle, must match the list. One that does not is dropped (going on from
// it could never match).
static PartCheck TakeDownloadedVolume(const std::string& partial, const std::string& local,
                                      const PackageVolume& volume, ArrivingDigests& digests, UniqueHandle& verified,
                                      Result& why) {
  if (!MoveFileExA(partial.c_str(), local.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    why = Result::FailWithLastError("volume rename", local);
    return PartCheck::kLocal;
  }
  UniqueHandle file(CreateFileA(local.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    why = Result::FailWithLastError("open volume", local);
    return PartCheck::kLocal;
  }
  LARGE_INTEGER size{};
  Result checked = Result::Ok();
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart != volume.size)
    checked = Result::Fail("volume size differs from the list", local);
  if (checked) checked = digests.AdvanceThrough(file.get(), volume.size, local);
  if (checked) checked = MatchesList(digests.Finish(), volume, local);
  if (checked) {
    verified = std::move(file);
    return PartCheck::kTaken;
  }
  digests.Reset();
  file.reset();
  DeleteFileA(local.c_str());
  why = Result::Fail("volume digest check (" + checked.what() + ")", local);
  return PartCheck::kDamaged;
}

// One volume: the cached copy when it matches, otherwise downloaded into its
// ".part" file, going on from what an earlier attempt left there (never past
// the listed size), renamed into place once whole and checked there. With
// `handover`, one transfer runs at a time, in the fetch order.
static Result ObtainVolume(const InstallContext& context, const PackageList& list, size_t index,
                           FetchProgress& progress, UniqueHandle& verified, VolumeHandover* handover,
                           PieceConnections* pieceConnections) {
  const PackageVolume& volume = list.volumes[index];
  const std::string local = VolumePath(context, list, volume.suffix);
  if (OpenVerified(context, local, volume, verified)) return Result::Ok();
  std::unique_ptr<HandedTurn> turn;
  if (handover) turn = std::make_unique<HandedTurn>(*handover, index);
  DownloadWatch watch{&context, volume.size, -1, &progress, index};
  ArrivingDigests digests;
  ResumableFetch fetch;
  fetch.what = "volume";
  fetch.path = "/" + list.time + names::kVolumeInfix + volume.suffix;
  fetch.partPath = PartialPath(local);
  fetch.size = volume.size;
  fetch.attempts = kVolumeAttempts;
  fetch.retryWaitMs = kVolumeRetryWaitMs;
  fetch.progress = DownloadProgress;
  fetch.progressData = reinterpret_cast<uintptr_t>(&watch);
  fetch.turn = turn.get();
  // In pieces over several connections, whichever route: handed volumes one
  // at a time, the others several at once, all sharing the server's
  // connections.
  fetch.pieces = true;
  fetch.pieceConnections = pieceConnections;
  fetch.digests = &digests;
  fetch.stopped = [&progress] { return progress.Failed(); };
  fetch.check = [&](Result& why) {
    return TakeDownloadedVolume(fetch.partPath, local, volume, digests, verified, why);
  };
  fetch.note = [&progress](const std::string& line) { progress.Note(line); };
  return FetchResumable(context, fetch);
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
  PieceConnections pieceConnections;
  if (handover) {
    progress.StopOn(&handover->abandoned());
    order = [handover](size_t position) { return handover->VolumeAt(position); };
  }
  // Each volume is one worker's: its slot is written by that worker alone.
  const Result fetched = progress.RunAll(
      handover ? kHandedVolumeJobs : context.volumeJobs,
      [&context, &list, &progress, &verified, handover, &pieceConnections](size_t index, size_t) {
        UniqueHandle file;
        Result obtained = ObtainVolume(context, list, index, progress, file, handover, &pieceConnections);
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
