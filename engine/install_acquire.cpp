// Install phase 2: the changed files from the per-file store when it can
// serve the run and costs less; otherwise the package's volumes downloaded
// (or taken from the cache) and verified, and extracted into the
// installation's temp\: while they download when our archiver can wait for
// each volume, after the download otherwise. Nothing of the installation
// changes here but temp\ (and the folder itself, made for it on a first
// install).
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "archive_extract.h"
#include "file_store.h"
#include "files.h"
#include "folder_security.h"
#include "install_names.h"
#include "install_run.h"
#include "placement_index.h"
#include "text.h"
#include "volume_cache.h"
#include "volume_handover.h"

namespace zir {

// The archiver reports every block of every file; each report would be a
// synchronous page update. A few a second show the same bar.
constexpr DWORD kExtractReportIntervalMs = 100;

static Result FetchAll(const InstallContext& ctx, const PackageList& list, HeldVolumes& held,
                       VolumeHandover* handover);
static Result Download(InstallRun& run, HeldVolumes& held);
static Result Extract(InstallRun& run, VolumeSource* volumes, const std::atomic<bool>* downloading);
static Result SecureNewFolder(InstallRun& run, bool existed);
static Result Overlapped(InstallRun& run, HeldVolumes& held, bool existed);
static bool NumberedInOrder(const PackageList& list);

// One bar over all volumes; the message counts the volumes finished.
static Result FetchAll(const InstallContext& ctx, const PackageList& list, HeldVolumes& held,
                       VolumeHandover* handover) {
  Reporter& report = ctx.Report();
  report.Progress(0);
  return FetchVolumes(
      ctx, list, [&report](int32_t done, int32_t n) { report.Phase(RunPhase::kDownloading, done, n); }, &held,
      handover);
}

static Result Download(InstallRun& run, HeldVolumes& held) {
  const InstallContext& ctx = run.ctx;
  Result fetched = FetchAll(ctx, run.list, held, nullptr);
  if (!fetched) return run.Fail(RunFailure::kDownload, fetched);
  // Only the verified volumes the list names may reach the archiver.
  if (Result unlisted = RemoveUnlistedVolumes(ctx, run.list); !unlisted)
    return run.Fail(RunFailure::kExtract, unlisted);
  return Result::Ok();
}

// With `volumes`, the extraction reads them as the download hands them over;
// while `downloading`, the download's bar and message are the run's (it
// bounds the run), and the extraction only listens for a close.
static Result Extract(InstallRun& run, VolumeSource* volumes, const std::atomic<bool>* downloading) {
  const InstallContext& ctx = run.ctx;
  Reporter& report = ctx.Report();
  if (!volumes) {
    report.Progress(0);
    report.Phase(RunPhase::kExtracting);
  }
  // The manifest of an earlier run must never stand in for this package's:
  // whatever fails below, no old manifest is read as the new one.
  const std::string manifestPath = ctx.tempFolder + names::kManifest;
  if (PathExists(manifestPath) && !DeleteFileA(manifestPath.c_str()))
    return run.Fail(RunFailure::kExtract, Result::FailWithLastError("remove the earlier manifest", manifestPath));
  ExtractProgress bar(ctx);
  DWORD lastReport = 0;
  const ExtractObserver observer = [&ctx, &bar, &lastReport, downloading](UINT state,
                                                                          const ArchiverProgressInfo& info) {
    if (downloading && downloading->load()) return !ctx.Closing();
    const DWORD now = GetTickCount();
    if (state == kArchiverStateInProcess && lastReport != 0 && now - lastReport < kExtractReportIntervalMs) return true;
    lastReport = now;
    return bar(state, info);
  };
  // Each file's MD5 as the archiver wrote it spares reading it again to
  // check it against the manifest; the files are spread out of the one
  // folder as they come (the manifest stays where Plan reads it).
  run.written.SpreadFrom(ctx.tempFolder, names::kManifest);
  const Result extracted = ExtractArchive(ctx.owner, VolumePath(ctx, run.list, names::kFirstVolume), ctx.tempFolder,
                                          kArchiverSwitches, nullptr, observer, &run.written, volumes);
  // The extracted package stays behind for the next run; keep it out of sight
  // on the first run too (the folder only now exists).
  SetFileAttributesA(StripTrailingBackslash(ctx.tempFolder).c_str(), FILE_ATTRIBUTE_HIDDEN);
  // A disk that filled up, a file held by a scanner or a refused name: the
  // package is incomplete, and nothing of it is placed. The verified volumes
  // stay in the cache for the next run.
  if (!extracted) return run.Fail(RunFailure::kExtract, extracted);
  return Result::Ok();
}

// A first installation's folder is made only once there is something to
// put in it, and closed to other accounts before anything lands there.
static Result SecureNewFolder(InstallRun& run, bool existed) {
  if (existed) return Result::Ok();
  if (Result secured = SecureInstallFolder(run.ctx.installFolder); !secured)
    return run.Fail(RunFailure::kPlacement, secured);
  return Result::Ok();
}

// The download on a thread of its own, the extraction on this one reading
// each volume as it is handed over: the extraction ends soon after the last
// byte arrives instead of starting then.
static Result Overlapped(InstallRun& run, HeldVolumes& held, bool existed) {
  const InstallContext& ctx = run.ctx;
  // Only the verified volumes the list names may reach the archiver.
  if (Result unlisted = RemoveUnlistedVolumes(ctx, run.list); !unlisted)
    return run.Fail(RunFailure::kExtract, unlisted);
  if (Result secured = SecureNewFolder(run, existed); !secured) return secured;
  std::vector<uint64_t> sizes;
  for (const PackageVolume& volume : run.list.volumes) sizes.push_back(static_cast<uint64_t>(volume.size));
  VolumeHandover handover(std::move(sizes));
  std::atomic<bool> downloading{true};
  Result fetched;
  std::thread download([&ctx, &run, &held, &handover, &downloading, &fetched] {
    fetched = FetchAll(ctx, run.list, held, &handover);
    // From here the extraction bounds the run: its phase and bar are shown.
    if (fetched) {
      ctx.Report().Progress(0);
      ctx.Report().Phase(RunPhase::kExtracting);
    }
    downloading.store(false);
  });
  Result extracted = Extract(run, &handover, &downloading);
  // An extraction that failed on its own stops the download.
  handover.Abandon();
  download.join();
  // The download's failure is the run's when it stopped the extraction.
  const bool downloadFailed = !fetched && (extracted || extracted.code() == kArchiverStopped);
  if (downloadFailed) extracted = run.Fail(RunFailure::kDownload, fetched);
  // A first install the download did not complete leaves no folder behind:
  // it held nothing but what this run began to extract.
  if (downloadFailed && !existed) RemoveFolderTree(ctx.installFolder);
  return extracted;
}

// The archiver numbers a set's volumes itself (".001", ".002", ...) and
// asks for them by number: only a list that names them so, in that order,
// can answer it by list position.
static bool NumberedInOrder(const PackageList& list) {
  for (size_t k = 0; k < list.volumes.size(); ++k) {
    char number[8];
    std::snprintf(number, sizeof number, "%03u", static_cast<unsigned>(k + 1));
    if (list.volumes[k].suffix != number) return false;
  }
  return true;
}

// The store route, for an installation that a complete run left with its
// placement index: only the files this release changes, from the per-file
// store. True when the store served the run; false (the reason noted) when
// the volumes must.
static bool FromStore(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  const std::string indexPath = ctx.installFolder + kPlacementIndexFile;
  if (!FolderExists(ctx.installFolder) || !PathExists(indexPath)) return false;
  LoadPlacementIndex(run);
  PlacementPlan placement;
  if (!AcquireFromStore(ctx, run.list, run.Index(), placement)) return false;
  run.manifestText = std::move(placement.manifestText);
  run.installQueue = std::move(placement.installQueue);
  run.webQueue = std::move(placement.webQueue);
  run.installCounts = placement.installCounts;
  run.webCounts = placement.webCounts;
  run.planned = true;
  return true;
}

Result InstallAcquire(InstallRun& run) {
  // The store writes into temp\ as the extraction would: the folder is
  // closed to other accounts first (it exists when the store is tried).
  const bool existed = FolderExists(run.ctx.installFolder);
  if (existed) {
    if (Result secured = SecureInstallFolder(run.ctx.installFolder); !secured)
      return run.Fail(RunFailure::kPlacement, secured);
  }
  if (FromStore(run)) return Result::Ok();
  if (run.ctx.Closing()) return run.Stopped();
  // Whether the archiver can wait for volumes decides the order.
  if (Result deployed = DeployArchiver(run.ctx); !deployed) return run.Fail(RunFailure::kExtract, deployed);
  // The verified volumes stay held (readable, but not to be written,
  // replaced or deleted) until the archiver is done with them.
  HeldVolumes held;
  if (BoundArchiver().setVolumeWait && NumberedInOrder(run.list)) return Overlapped(run, held, existed);
  if (Result downloaded = Download(run, held); !downloaded) return downloaded;
  if (Result secured = SecureNewFolder(run, existed); !secured) return secured;
  return Extract(run, nullptr, nullptr);
}

}  // namespace zir
