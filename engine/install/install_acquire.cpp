// Install phase 3: the route the plan chose, taken. The store route
// fetches the changed files' objects into temp\. The volume routes
// download the package's volumes (or take them from the cache), verified,
// and extract them into the installation's temp\: while they download when
// our archiver can wait for each volume, after the download otherwise.
// Nothing of the installation changes here but temp\ (and the folder
// itself, made for it on a first install) -- unless the run was planned
// ahead: then the install pass places each entry as soon as the archiver
// has written its file (install_apply.cpp begins it).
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

namespace {
// The install pass while the package extracts (a run planned ahead only),
// and what it learned: the first failed placement, and whether the
// extracted manifest is the one the run was planned on.
struct Overlap {
  InstallContext placing;  // the run's context while extracting, for the feed
  std::unique_ptr<PlacementFeed> feed;
  Result placeFailure;
  std::string plannedMd5;   // of the planned manifest, lower-case hex
  bool manifestDiffers = false;
};
}  // namespace

static Result FetchAll(const InstallContext& context, const PackageList& list, HeldVolumes& held,
                       VolumeHandover* handover);
static Result Download(InstallRun& run, HeldVolumes& held);
static Result Extract(InstallRun& run, VolumeSource* volumes, const std::atomic<bool>* downloading);
static Result SecureNewFolder(InstallRun& run, bool existed);
static Result Overlapped(InstallRun& run, HeldVolumes& held, bool existed);
static bool FromStore(InstallRun& run);
static Result DeployForNested(InstallRun& run);
static Result FromVolumes(InstallRun& run);
static Result BeginOverlap(InstallRun& run, Overlap& overlap);
static Result EndOverlap(InstallRun& run, Overlap& overlap, const Result& extracted);

// One bar over all volumes; the message counts the volumes finished.
static Result FetchAll(const InstallContext& context, const PackageList& list, HeldVolumes& held,
                       VolumeHandover* handover) {
  Reporter& report = context.Report();
  report.Progress(0);
  return FetchVolumes(
      context, list, [&report](int32_t done, int32_t n) { report.Phase(RunPhase::kDownloading, done, n); }, &held,
      handover);
}

static Result Download(InstallRun& run, HeldVolumes& held) {
  const InstallContext context = run.Context();
  Result fetched = FetchAll(context, run.list, held, nullptr);
  if (!fetched) return run.Fail(RunFailure::kDownload, fetched);
  // Only the verified volumes the list names may reach the archiver.
  if (Result unlisted = RemoveUnlistedVolumes(context, run.list); !unlisted)
    return run.Fail(RunFailure::kExtract, unlisted);
  return Result::Ok();
}

// With `volumes`, the extraction reads them as the download hands them over;
// while `downloading`, the download's bar and message are the run's (it
// bounds the run), and the extraction only listens for a close.
static Result Extract(InstallRun& run, VolumeSource* volumes, const std::atomic<bool>* downloading) {
  const InstallContext context = run.Context();
  Reporter& report = context.Report();
  if (!volumes) {
    report.Progress(0);
    report.Phase(RunPhase::kExtracting);
  }
  // The manifest of an earlier run must never stand in for this package's:
  // whatever fails below, no old manifest is read as the new one.
  const std::string manifestPath = context.tempFolder + names::kManifest;
  if (PathExists(manifestPath) && !DeleteFileA(manifestPath.c_str()))
    return run.Fail(RunFailure::kExtract, Result::FailWithLastError("remove the earlier manifest", manifestPath));
  Overlap overlap;
  if (run.plannedAhead)
    if (Result begun = BeginOverlap(run, overlap); !begun) return begun;
  ExtractProgress bar(context);
  DWORD lastReport = 0;
  const ExtractObserver observer = [&context, &bar, &lastReport, downloading, &overlap](
                                       UINT state, const ArchiverProgressInfo& info) {
    // A failed placement or a manifest not the planned one: nothing more is
    // extracted for this run.
    if (overlap.manifestDiffers || (overlap.feed && overlap.feed->Halted())) return false;
    if (downloading && downloading->load()) return !context.Closing();
    const DWORD now = GetTickCount();
    if (state == kArchiverStateInProcess && lastReport != 0 && now - lastReport < kExtractReportIntervalMs) return true;
    lastReport = now;
    return bar(state, info);
  };
  // Each file's MD5 as the archiver wrote it spares reading it again to
  // check it against the manifest; the files are spread out of the one
  // folder as they come (the manifest stays where the plan reads it).
  run.written.SpreadFrom(context.tempFolder, names::kManifest);
  const Result extracted = ExtractArchive(context.owner, VolumePath(context, run.list, names::kFirstVolume),
                                          context.tempFolder, kArchiverSwitches, nullptr, observer, &run.written,
                                          volumes);
  // The extracted package stays behind for the next run; keep it out of sight
  // on the first run too (the folder only now exists).
  SetFileAttributesA(StripTrailingBackslash(context.tempFolder).c_str(), FILE_ATTRIBUTE_HIDDEN);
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
  if (Result secured = SecureInstallFolder(run.settings.installFolder); !secured)
    return run.Fail(RunFailure::kPlacement, secured);
  return Result::Ok();
}

// The download on a thread of its own, the extraction on this one reading
// each volume as it is handed over: the extraction ends soon after the last
// byte arrives instead of starting then.
static Result Overlapped(InstallRun& run, HeldVolumes& held, bool existed) {
  const InstallContext context = run.Context();
  // Only the verified volumes the list names may reach the archiver.
  if (Result unlisted = RemoveUnlistedVolumes(context, run.list); !unlisted)
    return run.Fail(RunFailure::kExtract, unlisted);
  if (Result secured = SecureNewFolder(run, existed); !secured) return secured;
  std::vector<uint64_t> sizes;
  for (const PackageVolume& volume : run.list.volumes) sizes.push_back(static_cast<uint64_t>(volume.size));
  VolumeHandover handover(std::move(sizes));
  std::atomic<bool> downloading{true};
  Result fetched;
  std::thread download([&context, &run, &held, &handover, &downloading, &fetched] {
    fetched = FetchAll(context, run.list, held, &handover);
    // From here the extraction bounds the run: its phase and bar are shown.
    if (fetched) {
      context.Report().Progress(0);
      context.Report().Phase(RunPhase::kExtracting);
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
    run.DropJournal();
    RemoveFolderTree(context.installFolder);
  }
  return extracted;
}

// From here on the installation changes while the package extracts: the
// journal is begun first, then the feed waits for the archiver's files.
static Result BeginOverlap(InstallRun& run, Overlap& overlap) {
  const InstallSettings& settings = run.settings;
  if (Result begun = run.BeginJournal(); !begun) return begun;
  overlap.plannedMd5 =
      settings.digests ? LowerAscii(settings.digests->Md5OfBytes(run.plan.manifestText)) : std::string();
  overlap.placing = run.ContextWhileExtracting();
  // Programs lead only where one may be running: a first installation has
  // none, so its entries go in the order the archiver writes them.
  const bool programsFirst =
      FolderExists(settings.installFolder) &&
      !MatchingPrograms(std::string(), settings.installFolder, settings.processId, settings.exeFileName).empty();
  if (programsFirst) settings.Report().Note("programs of the installation run: they are placed first");
  overlap.feed = std::make_unique<PlacementFeed>(
      overlap.placing, run.plan.installQueue, programsFirst,
      [&run, &overlap](const FileEntry& entry, const Result& result) {
        return EntryPlaced(run, entry, result, overlap.placeFailure);
      });
  const std::string manifestPath = LowerAscii(settings.tempFolder + names::kManifest);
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
  const InstallSettings& settings = run.settings;
  const bool fed = overlap.feed->Stop();
  run.written.OnComplete(nullptr);
  run.placedAhead = overlap.feed->Handled();
  overlap.feed.reset();
  run.placedAheadCount = 0;
  for (bool placed : run.placedAhead) run.placedAheadCount += placed ? 1 : 0;
  settings.Report().Note("placed while extracting: " + std::to_string(run.placedAheadCount) + " entries");
  // Named where it failed; the extraction was only stopped for it.
  if (!overlap.placeFailure) return run.Fail(RunFailure::kPlacement, overlap.placeFailure);
  if (!overlap.manifestDiffers && (!fed || settings.Closing())) return run.Stopped();
  // A library that reports no files gave the feed nothing: the whole text
  // is compared once the extraction is complete.
  const std::string manifestPath = settings.tempFolder + names::kManifest;
  if (overlap.manifestDiffers || (extracted && ReadWholeFile(manifestPath) != run.plan.manifestText))
    return run.Fail(RunFailure::kExtract, Result::Fail("the package's manifest is not its file index's", manifestPath));
  if (!extracted) return run.Fail(RunFailure::kExtract, extracted);
  return Result::Ok();
}

// Only the files this release changes, from the per-file store, into temp\.
// False (the reason noted) when an object could not be had after all.
static bool FromStore(InstallRun& run) {
  const InstallContext context = run.Context();
  if (Result fetched = FetchFromStore(context, run.storeFetch, run.plan.manifestText); !fetched) {
    context.Report().Note("file store not used: " + fetched.Describe());
    return false;
  }
  context.Report().Note("file store: release " + run.list.time + " acquired from " +
                        std::to_string(run.storeFetch.fetches.size()) + " objects");
  return true;
}

// A nested archive the store brought is unpacked in place by the archiver,
// which the volume route loads for the package: loaded here the same way.
static Result DeployForNested(InstallRun& run) {
  for (const FileEntry& entry : run.plan.installQueue)
    if (!entry.zip.empty()) {
      if (Result deployed = DeployArchiver(run.Context()); !deployed) return run.Fail(RunFailure::kExtract, deployed);
      break;
    }
  return Result::Ok();
}

static Result FromVolumes(InstallRun& run) {
  const bool existed = FolderExists(run.settings.installFolder);
  // The verified volumes stay held (readable, but not to be written,
  // replaced or deleted) until the archiver is done with them.
  HeldVolumes held;
  if (run.route == InstallRoute::kStreamedVolumes) return Overlapped(run, held, existed);
  if (Result downloaded = Download(run, held); !downloaded) return downloaded;
  if (Result secured = SecureNewFolder(run, existed); !secured) return secured;
  return Extract(run, nullptr, nullptr);
}

Result InstallAcquire(InstallRun& run) {
  Result outcome;
  if (run.route == InstallRoute::kStore)
    outcome = FromStore(run) ? DeployForNested(run) : InstallPlanVolumes(run);
  if (outcome && run.route != InstallRoute::kStore) outcome = FromVolumes(run);
  run.acquired = outcome.ok();
  return outcome;
}

}  // namespace zir
