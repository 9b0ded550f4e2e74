// Install phase 2: the changed files from the per-file store when it can
// serve the run and costs less; otherwise the package's volumes downloaded
// (or taken from the cache) and verified, and extracted into the
// installation's temp\: while they download when our archiver can wait for
// each volume, after the download otherwise. Nothing of the installation
// changes here but temp\ (and the folder itself, made for it on a first
// install) -- unless the file index gave the manifest first: then the run
// is planned before the volumes, its journal begun before the extraction,
// and the install pass places each entry as soon as the archiver has
// written its file.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "digest_service.h"
#include "engine/download/volume_cache.h"
#include "engine/download/volume_handover.h"
#include "engine/extract/archive_extract.h"
#include "engine/install/install_run.h"
#include "engine/journal/install_journal.h"
#include "engine/placement/placement_feed.h"
#include "engine/placement/placement_index.h"
#include "engine/register/folder_security.h"
#include "engine/store/file_store.h"
#include "engine/system/process_utils.h"
#include "files.h"
#include "install_names.h"
#include "text.h"

namespace zir {

// The archiver reports every block of every file; each report would be a
// synchronous page update. A few a second show the same bar.
constexpr DWORD kExtractReportIntervalMs = 100;
// Where the file index and the manifest arrive ahead of the volumes, inside
// the cache folder.
constexpr char kReleaseFolder[] = "release\\";

namespace {
// The install pass while the package extracts (a run planned ahead only),
// and what it learned: the first failed placement, and whether the
// extracted manifest is the one the run was planned on.
struct Overlap {
  InstallContext placing;  // the run's placement context, for the feed
  std::unique_ptr<PlacementFeed> feed;
  Result placeFailure;
  std::string plannedMd5;   // of the planned manifest, lower-case hex
  bool manifestDiffers = false;
};
}  // namespace

static Result FetchAll(const InstallContext& ctx, const PackageList& list, HeldVolumes& held,
                       VolumeHandover* handover);
static Result Download(InstallRun& run, HeldVolumes& held);
static Result Extract(InstallRun& run, VolumeSource* volumes, const std::atomic<bool>* downloading);
static Result SecureNewFolder(InstallRun& run, bool existed);
static Result Overlapped(InstallRun& run, HeldVolumes& held, bool existed);
static Result PlanFromIndex(InstallRun& run);
static Result BeginOverlap(InstallRun& run, Overlap& overlap);
static Result EndOverlap(InstallRun& run, Overlap& overlap, const Result& extracted);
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
  Overlap overlap;
  if (run.plannedAhead)
    if (Result begun = BeginOverlap(run, overlap); !begun) return begun;
  ExtractProgress bar(ctx);
  DWORD lastReport = 0;
  const ExtractObserver observer = [&ctx, &bar, &lastReport, downloading, &overlap](UINT state,
                                                                                    const ArchiverProgressInfo& info) {
    // A failed placement or a manifest not the planned one: nothing more is
    // extracted for this run.
    if (overlap.manifestDiffers || (overlap.feed && overlap.feed->Halted())) return false;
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
  if (run.plannedAhead) return EndOverlap(run, overlap, extracted);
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
  // A close that ended the download ends the run the same way.
  const bool downloadFailed = !fetched && (extracted || extracted.code() == kArchiverStopped || run.stopped);
  if (downloadFailed) extracted = run.Fail(RunFailure::kDownload, fetched);
  // A first install the download did not complete leaves no folder behind:
  // it held nothing but what this run began to extract.
  // Its journal, if the run began one, goes with it.
  if (downloadFailed && !existed) {
    run.journal = nullptr;
    run.placement.journal = nullptr;
    run.ownJournal.reset();
    RemoveFolderTree(ctx.installFolder);
  }
  return extracted;
}

// The manifest from the file index, when the list names one: the run is
// planned on it before any volume. Without it (an older server, an index
// that does not serve), the volumes come first as ever.
static Result PlanFromIndex(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  if (run.list.files.name.empty()) return Result::Ok();
  // The page stays on the list message: the index and the manifest are
  // part of knowing the release, not the download it shows. Both arrive
  // beside the volumes, not in the installation (a first installation's
  // folder does not exist yet), and are read into memory as checked.
  NotesOnlyReporter notes(ctx.Report());
  InstallContext quiet = ctx;
  quiet.reporter = &notes;
  quiet.tempFolder = ctx.CacheFolder() + kReleaseFolder;
  FileIndex index;
  std::string manifestText;
  const Result known = ObtainRelease(quiet, run.list, index, manifestText);
  // The cache folder goes at the end of a complete run only when nothing
  // but the volumes is left in it.
  RemoveFolderTree(quiet.tempFolder);
  if (!known) {
    ctx.Report().Note("manifest not known before the volumes: " + known.Describe());
    return Result::Ok();
  }
  return PlanAhead(run, index, std::move(manifestText));
}

// From here on the installation changes while the package extracts: the
// journal is begun first, then the feed waits for the archiver's files.
static Result BeginOverlap(InstallRun& run, Overlap& overlap) {
  const InstallContext& ctx = run.ctx;
  if (Result begun = BeginRunJournal(run); !begun) return begun;
  overlap.plannedMd5 = ctx.digests ? LowerAscii(ctx.digests->Md5OfBytes(run.manifestText)) : std::string();
  // The extracted package's files are listed only once it is complete; a
  // listing taken while the archiver writes would miss what comes later.
  overlap.placing = run.placement;
  overlap.placing.listings = nullptr;
  // The archiver keeps its settings by owner window: a nested archive
  // unpacked now must not replace those of the package's extraction.
  overlap.placing.owner = nullptr;
  // Programs lead only where one may be running: a first installation has
  // none, so its entries go in the order the archiver writes them.
  const bool programsFirst =
      FolderExists(ctx.installFolder) &&
      !MatchingPrograms(std::string(), ctx.installFolder, ctx.processId, ctx.exeFileName).empty();
  if (programsFirst) ctx.Report().Note("programs of the installation run: they are placed first");
  overlap.feed = std::make_unique<PlacementFeed>(
      overlap.placing, run.installQueue, programsFirst,
      [&run, &overlap](const FileEntry& entry, const Result& result) {
        return EntryPlaced(run, entry, result, overlap.placeFailure);
      });
  const std::string manifestPath = LowerAscii(ctx.tempFolder + names::kManifest);
  run.written.OnComplete([&overlap, manifestPath](const std::string& path, const std::string& md5) {
    if (LowerAscii(path) == manifestPath && !overlap.plannedMd5.empty() && md5 != overlap.plannedMd5) {
      // Nothing more is placed from a package that is not the one planned.
      overlap.manifestDiffers = true;
      overlap.feed->Stop();
      return false;
    }
    return overlap.feed->Completed(path);
  });
  return Result::Ok();
}

// The extraction ended: the feed takes nothing more (the install pass
// places the rest), and the run goes on only with the manifest it was
// planned on. Any failure here is undone through the journal.
static Result EndOverlap(InstallRun& run, Overlap& overlap, const Result& extracted) {
  const InstallContext& ctx = run.ctx;
  const bool fed = overlap.feed->Stop();
  run.written.OnComplete(nullptr);
  const std::vector<bool>& handled = overlap.feed->Handled();
  std::vector<FileEntry> rest;
  for (size_t k = 0; k < run.installQueue.size(); ++k)
    if (!handled[k]) rest.push_back(std::move(run.installQueue[k]));
  run.placedAhead = run.installQueue.size() - rest.size();
  overlap.feed.reset();
  run.installQueue = std::move(rest);
  ctx.Report().Note("placed while extracting: " + std::to_string(run.placedAhead) + " entries");
  // Named where it failed; the extraction was only stopped for it.
  if (!overlap.placeFailure) return run.Fail(RunFailure::kPlacement, overlap.placeFailure);
  if (!overlap.manifestDiffers && (!fed || ctx.Closing())) return run.Stopped();
  // A library that reports no files gave the feed nothing: the whole text
  // is compared once the extraction is complete.
  const std::string manifestPath = ctx.tempFolder + names::kManifest;
  if (overlap.manifestDiffers || (extracted && ReadWholeFile(manifestPath) != run.manifestText))
    return run.Fail(RunFailure::kExtract, Result::Fail("the package's manifest is not its file index's", manifestPath));
  if (!extracted) return run.Fail(RunFailure::kExtract, extracted);
  // The extracted package's folders are listed now that they are complete.
  run.placement.listings = &run.sourceListings;
  return Result::Ok();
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
// placement index (or any installation of the channel in a repair): only the files this release changes, from the per-file
// store. True when the store served the run; false (the reason noted) when
// the volumes must.
static bool FromStore(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  const std::string indexPath = ctx.installFolder + kPlacementIndexFile;
  // A repair needs no index: it hashes every installed file.
  if (!FolderExists(ctx.installFolder) || (!ctx.repair && !PathExists(indexPath))) return false;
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

// A nested archive the store brought is unpacked in place by the archiver,
// which the volume route loads for the package: loaded here the same way.
static Result DeployForNested(InstallRun& run) {
  for (const FileEntry& entry : run.installQueue)
    if (!entry.zip.empty()) {
      if (Result deployed = DeployArchiver(run.ctx); !deployed) return run.Fail(RunFailure::kExtract, deployed);
      break;
    }
  return Result::Ok();
}

Result InstallAcquire(InstallRun& run) {
  // The store writes into temp\ as the extraction would: the folder is
  // closed to other accounts first (it exists when the store is tried).
  const bool existed = FolderExists(run.ctx.installFolder);
  if (existed) {
    if (Result secured = SecureInstallFolder(run.ctx.installFolder); !secured)
      return run.Fail(RunFailure::kPlacement, secured);
  }
  if (FromStore(run)) return DeployForNested(run);
  if (run.ctx.Closing()) return run.Stopped();
  if (Result planned = PlanFromIndex(run); !planned) return planned;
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
