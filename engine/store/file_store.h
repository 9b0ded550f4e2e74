// The per-file store as a way to acquire a release: for an installation
// that an earlier complete run left with its placement index, the files
// this release changes are taken one by one from the store's objects
// ("files/<sha256>.xz" beside the list) instead of downloading and
// extracting every volume. Whatever the store route cannot do cleanly, it
// declines, and the run takes the volumes as ever: the store saves bytes,
// it never fails a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/download/package_download.h"
#include "engine/install/install_context.h"
#include "engine/placement/file_placement.h"
#include "formats/file_index.h"
#include "result.h"

namespace zir {

class PlacementIndex;

// The store is taken while its objects weigh less than this share of the
// volumes still to be downloaded. Per byte an object costs about what a
// volume costs to fetch, but the volumes must also be extracted whole and
// compress better (one solid stream against one stream per file); past
// half of them the saving is small and the many requests' latency grows.
inline constexpr double kStoreShareOfVolumes = 0.5;
// Objects fetched at once, each worker over its own kept-alive connection:
// objects are small, and on a café's long round trips one at a time would
// leave the line idle between them.
inline constexpr int32_t kStoreJobs = 4;

// A patch chosen for an object: the installed file holds the patch's old
// content (as its placement index or its hash vouches), and the patch costs
// less than the object.
struct PatchFetch {
  StorePatch patch;
  std::string oldPath;  // the installed file the patch is applied to
};

// One object to fetch and the names it is placed under in temp\ (several
// members with one content share it). With a patch, the patch is fetched
// and applied instead; whatever fails with it, the object is fetched.
struct ObjectFetch {
  StoreObject object;
  std::string md5;
  std::vector<std::string> storedNames;
  std::optional<PatchFetch> patch;
  uint64_t FetchBytes() const { return patch ? patch->patch.size : object.encodedSize; }
};

// What the placement of this release will do, as the store route decided
// it (the same reader and decisions as the plan phase's).
struct PlacementPlan {
  std::string manifestText;
  std::vector<FileEntry> installQueue, webQueue;
  PlacementCounts installCounts, webCounts;  // the unchanged entries
};

// What the store would have to serve for this run.
struct StorePlan {
  std::vector<ObjectFetch> fetches;
  uint64_t storeBytes = 0;    // bytes of the objects and patches to fetch
  size_t patches = 0;         // fetches that take a patch
  uint64_t volumeBytes = 0;   // bytes of the volumes not already in the cache
  size_t entriesQueued = 0;   // entries the placement would write
};

// The store route of the acquire phase, tried before the volumes. Ok: the
// manifest (also written to tempFolder + "md5.update") and every file the
// placement of this release will copy are in tempFolder, each checked
// against the signed index (SHA-256 and MD5), and `placement` holds the
// queues they were decided for. A failure is the reason the store was not
// used (already noted on the reporter); nothing of the installation was
// changed, and the caller takes the volumes. `placed` is the installation's
// loaded placement index (it vouches for the installed files without
// reading them).
Result AcquireFromStore(const InstallContext& context, const PackageList& list, PlacementIndex& placed,
                        PlacementPlan& placement);

// Whether the store may serve this installation at all: the list names a
// file index, the installation's placement index vouches for its files (or
// the run is a repair) and its release record is of this channel. Why not
// is noted, and is the reason.
Result StoreMayServe(const InstallContext& context, const PackageList& list, const PlacementIndex& placed);

// The objects of `plan` fetched into tempFolder and checked, then the
// manifest written where the volumes would have put it.
Result FetchFromStore(const InstallContext& context, const StorePlan& plan, const std::string& manifestText);

// This release's file index and the manifest it names, both checked along
// the chain from the signed list (the list names the index's SHA-256, the
// index the manifest's), and each checked against the other
// (CheckIndexAgainstManifest). Copies an earlier run kept are used when they
// are these very files. A failure names why the release cannot be known
// before its volumes (a list without "files" among them).
Result ObtainRelease(const InstallContext& context, const PackageList& list, FileIndex& index,
                     std::string& manifestText);

// The objects the placement of `placement.manifestText` into the
// installation would need (its queues, decided as the plan phase decides,
// through `context.placedIndex`, are filled in), minus those already whole
// in tempFolder, and what they cost against the volumes. A file to be
// replaced whose installed content is a listed patch's old content (by the
// placement index's MD5) takes the smallest such patch when it costs less
// than the object. A refusal (an entry the placement would refuse) declines
// the store.
Result PlanStoreFetch(const InstallContext& context, const PackageList& list, const FileIndex& index,
                      PlacementPlan& placement, StorePlan& plan);
// The same for queues already decided (`placement`'s, left unchanged).
Result PlanStoreObjects(const InstallContext& context, const PackageList& list, const FileIndex& index,
                        const PlacementPlan& placement, StorePlan& plan);

// The cost rule: true when the store is the cheaper way for this plan.
bool StoreIsCheaper(const StorePlan& plan);

}  // namespace zir
