// Install phase 2, the plan: the release's manifest read against what is
// installed now before anything is acquired, the two queues built, the
// route chosen and the room the run needs checked against the drive's free
// space. Nothing of the installation changes here. A package whose
// manifest comes only with its volumes (an older server, an index that
// does not serve) is planned the same way once extracted.
#include <windows.h>

#include <cstdio>
#include <functional>

#include "engine/install/install_run.h"
#include "engine/register/folder_security.h"
#include "files.h"
#include "install_names.h"

namespace zir {

// A nested archive's unpacked size is not in the manifest: taken as this
// many times its packed size, plus the packed copy itself.
constexpr uint64_t kUnpackedPerPackedByte = 3;
// Where the file index and the manifest arrive ahead of the volumes for an
// installation the store cannot serve, inside the cache folder.
constexpr char kReleaseFolder[] = "release\\";

using SizeOf = std::function<uint64_t(const FileEntry&)>;

static bool StoreCandidate(const InstallRun& run);
static Result ObtainReleaseAhead(InstallRun& run, std::string& manifestText);
static Result MakePlan(InstallRun& run, std::string manifestText, bool ahead);
static bool NumberedInOrder(const PackageList& list);
static bool StoreServes(InstallRun& run, const Result& releaseAhead);
static Result ChooseRoute(InstallRun& run, const Result& releaseAhead);
static Result ChooseVolumeRoute(InstallRun& run);
static uint64_t FileSize(const std::string& path);
static uint64_t BytesToWrite(const InstallRun& run, const SizeOf& sizeOf);
static uint64_t BytesAhead(const InstallRun& run);
static Result CheckFreeSpace(InstallRun& run, uint64_t needed);

// The store serves only an installation that a complete run left with its
// placement index, or any installation in a repair (it hashes every
// installed file: its decisions need no index).
static bool StoreCandidate(const InstallRun& run) {
  const std::string& folder = run.settings.installFolder;
  return FolderExists(folder) && (run.settings.repair || PathExists(folder + kPlacementIndexFile));
}

// The file index and the manifest, when the list names them. The page stays
// on the list message: they are part of knowing the release, not the
// download it shows. An installation the store may serve keeps them in its
// temp\ for the next run; otherwise they arrive beside the volumes (a first
// installation's folder does not exist yet) and are read into memory as
// checked. The outcome says why the release is not known ahead.
static Result ObtainReleaseAhead(InstallRun& run, std::string& manifestText) {
  if (run.list.files.name.empty()) return Result::Fail("the list names no file index");
  NotesOnlyReporter notes(run.settings.Report());
  InstallContext quiet = run.Context();
  quiet.reporter = &notes;
  const bool kept = StoreCandidate(run);
  if (!kept) quiet.tempFolder = run.settings.CacheFolder() + kReleaseFolder;
  const Result known = ObtainRelease(quiet, run.list, run.release, manifestText);
  // The cache folder goes at the end of a complete run only when nothing
  // but the volumes is left in it.
  if (!kept) RemoveFolderTree(quiet.tempFolder);
  if (!known) {
    run.release = FileIndex();
    manifestText.clear();
    run.settings.Report().Note("manifest not known before the volumes: " + known.Describe());
  }
  return known;
}

// The one writer of the plan: the queues from `manifestText` as decided
// against the installation, the programs first (a running program is ended
// and replaced before the files it holds).
static Result MakePlan(InstallRun& run, std::string manifestText, bool ahead) {
  PlacementPlan& plan = run.plan;
  plan.manifestText = std::move(manifestText);
  run.plannedAhead = ahead;
  if (!ReadManifest(run.Context(), plan.manifestText, plan.installQueue, plan.webQueue, &plan.installCounts,
                    &plan.webCounts))
    return run.Fail(RunFailure::kExtract, Result::Fail(ahead ? "read the file index's manifest"
                                                             : "read manifest",
                                                       run.settings.tempFolder + names::kManifest));
  const InstallSettings& settings = run.settings;
  if (!OrderExecutablesFirst(plan.installQueue, [&settings] { return !settings.Closing(); })) return run.Stopped();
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
// placement index: only the files this release changes, when they cost
// less than the volumes. False (the reason noted) when the volumes serve.
static bool StoreServes(InstallRun& run, const Result& releaseAhead) {
  if (!StoreCandidate(run)) return false;
  const InstallContext context = run.Context();
  if (!StoreMayServe(context, run.list, run.Index())) return false;  // why not is noted
  Result outcome = releaseAhead;
  if (outcome) outcome = PlanStoreObjects(context, run.list, run.release, run.plan, run.storeFetch);
  if (outcome) {
    const StorePlan& fetch = run.storeFetch;
    context.Report().Note("file store: " + std::to_string(fetch.entriesQueued) + " entries to place, " +
                          std::to_string(fetch.fetches.size()) + " objects (" + std::to_string(fetch.patches) +
                          " by patch) of " + std::to_string(fetch.storeBytes) +
                          " bytes against " + std::to_string(fetch.volumeBytes) + " bytes of volumes");
    if (!StoreIsCheaper(fetch)) outcome = Result::Fail("the volumes are the cheaper download");
  }
  if (!outcome) context.Report().Note("file store not used: " + outcome.Describe());
  return outcome.ok();
}

// The choice of the route, made once the list (and the release, when it
// came ahead) is known: the store when it serves, else the volumes.
static Result ChooseRoute(InstallRun& run, const Result& releaseAhead) {
  if (StoreServes(run, releaseAhead)) {
    run.route = InstallRoute::kStore;
    return Result::Ok();
  }
  return ChooseVolumeRoute(run);
}

static Result ChooseVolumeRoute(InstallRun& run) {
  if (run.settings.Closing()) return run.Stopped();
  // Whether the archiver can wait for volumes decides the order.
  if (Result deployed = DeployArchiver(run.Context()); !deployed) return run.Fail(RunFailure::kExtract, deployed);
  const bool streamed = BoundArchiver().setVolumeWait && NumberedInOrder(run.list);
  run.route = streamed ? InstallRoute::kStreamedVolumes : InstallRoute::kVolumes;
  return Result::Ok();
}

static uint64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA facts{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &facts)) return 0;
  return (static_cast<uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow;
}

// Every file the passes will write, at its extracted size. A replaced
// file's backup is the old file itself, renamed: it takes no new room, but
// keeps its own until the run commits, so nothing the run replaces frees
// any space before then.
static uint64_t BytesToWrite(const InstallRun& run, const SizeOf& sizeOf) {
  uint64_t bytes = 0;
  for (const std::vector<FileEntry>* queue : {&run.plan.installQueue, &run.plan.webQueue})
    for (const FileEntry& e : *queue) {
      if (e.type != "f") continue;
      const uint64_t size = sizeOf(e);
      bytes += size;
      if (queue == &run.plan.installQueue && !e.zip.empty()) bytes += size * kUnpackedPerPackedByte;
    }
  return bytes + run.plan.manifestText.size() * 2;
}

// Before anything is acquired the index gives every size. What lands in
// temp\ first (the whole package from the volumes, the changed files'
// objects from the store) needs its room as well as what is copied out of
// it (or unpacked).
static uint64_t BytesAhead(const InstallRun& run) {
  const FileIndex& index = run.release;
  const auto listedSize = [&index](const FileEntry& e) -> uint64_t {
    const auto found = index.files.find(e.name);
    return found == index.files.end() ? 0 : found->second.content.size;
  };
  uint64_t landing = 0;
  if (run.route == InstallRoute::kStore) {
    for (const ObjectFetch& fetch : run.storeFetch.fetches) landing += fetch.object.size * fetch.storedNames.size();
  } else {
    landing = index.manifest.size;
    for (const auto& [name, file] : index.files) landing += file.content.size;
  }
  return landing + BytesToWrite(run, listedSize);
}

static Result CheckFreeSpace(InstallRun& run, uint64_t bytes) {
  const InstallSettings& settings = run.settings;
  ULARGE_INTEGER available{};
  // Before a first install's folder exists, its drive answers.
  const std::string asked =
      FolderExists(settings.installFolder) ? settings.installFolder : ParentFolder(settings.installFolder);
  if (!GetDiskFreeSpaceExA(asked.c_str(), &available, nullptr, nullptr))
    return run.Fail(RunFailure::kDiskSpace, Result::FailWithLastError("ask the free space of", settings.installFolder));
  const uint64_t needed = bytes + settings.spareBytes;
  settings.Report().Note("disk space: " + std::to_string(needed >> 10) + " KiB needed, " +
                         std::to_string(available.QuadPart >> 10) + " KiB free");
  if (available.QuadPart >= needed) return Result::Ok();
  return run.Fail(RunFailure::kDiskSpace,
                  Result::Fail("too little free space (" + std::to_string(needed >> 10) + " KiB needed, " +
                                   std::to_string(available.QuadPart >> 10) + " KiB free) on",
                               settings.installFolder));
}

Result InstallPlan(InstallRun& run) {
  const InstallSettings& settings = run.settings;
  // What is acquired lands in temp\: an existing installation's folder is
  // closed to other accounts first.
  if (FolderExists(settings.installFolder))
    if (Result secured = SecureInstallFolder(settings.installFolder); !secured)
      return run.Fail(RunFailure::kPlacement, secured);
  run.LoadIndex();
  std::string manifestText;
  const Result releaseAhead = ObtainReleaseAhead(run, manifestText);
  if (releaseAhead)
    if (Result planned = MakePlan(run, std::move(manifestText), true); !planned) return planned;
  if (Result chosen = ChooseRoute(run, releaseAhead); !chosen) return chosen;
  Result room = run.plannedAhead ? CheckFreeSpace(run, BytesAhead(run)) : Result::Ok();
  // The file index served the choice of the route and the room it needs; a
  // route of volumes needs it no more (the store's falls back on it), and
  // for ten thousand files it holds two megabytes through the whole run.
  if (run.route != InstallRoute::kStore) run.release = FileIndex();
  return room;
}

Result InstallPlanVolumes(InstallRun& run) {
  if (Result chosen = ChooseVolumeRoute(run); !chosen) return chosen;
  return CheckFreeSpace(run, BytesAhead(run));
}

Result InstallPlanExtracted(InstallRun& run) {
  const std::string manifestPath = run.settings.tempFolder + names::kManifest;
  // Without a manifest nothing can be placed: the failure says so instead
  // of leaving the page on the extraction message.
  if (Result planned = MakePlan(run, ReadWholeFile(manifestPath), false); !planned) return planned;
  const SizeOf onDisk = [](const FileEntry& e) { return FileSize(e.source); };
  return CheckFreeSpace(run, BytesToWrite(run, onDisk));
}

}  // namespace zir
