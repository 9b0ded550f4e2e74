// The store route: the signed list names the file index, the index names
// every object; objects are fetched by a few workers over kept-alive
// connections into temp\, each resumable, decoded with its listed size as
// the bound and checked before it takes its stored name.
#include "engine/store/file_store.h"

#include <windows.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "digest_service.h"
#include "engine/download/fetch_progress.h"
#include "engine/download/resumable_fetch.h"
#include "engine/install/install_log.h"
#include "engine/placement/file_placement.h"
#include "engine/placement/placement_index.h"
#include "engine/register/release_record.h"
#include "engine/store/object_decoder.h"
#include "engine/store/patch_decoder.h"
#include "files.h"
#include "http_request.h"
#include "install_names.h"
#include "json_value.h"
#include "signature.h"
#include "text.h"

namespace zir {

// The café's uplink drops often: three tries per object, three seconds
// apart (resumable_fetch.h); a damaged object is fetched again from its start.
constexpr int kObjectAttempts = names::kAttempts;
constexpr DWORD kObjectRetryWaitMs = names::kRetryWaitMs;
// An object downloads into <object>.part (kept for the next attempt or run:
// objects never change) and decodes into <stored name>.new.
constexpr char kPartSuffix[] = ".part";
constexpr char kDecodedSuffix[] = ".new";

namespace {
// What the transfer's progress handler watches for one object.
struct ObjectWatch {
  FetchProgress* progress = nullptr;
  const InstallContext* context = nullptr;
  size_t slot = 0;
  uint64_t encodedSize = 0;
};
}  // namespace

static bool SameChannel(const InstallContext& context);
static bool FileHasDigest(const std::string& path, const std::string& sha256);
static Result ObtainIndexText(const InstallContext& context, const PackageList& list, std::string& text);
static bool LocalCopyMatches(const std::string& path, const StoreObject& object, std::string& text);
static bool HoldsContent(const InstallContext& context, const std::string& path, const StoreObject& object,
                         const std::string& md5);
static uint64_t VolumesToDownload(const InstallContext& context, const PackageList& list);
static int ObjectProgress(uintptr_t userData, int64_t downloadTotal, int64_t downloaded, int64_t uploadTotal,
                          int64_t uploaded);
static Result CheckObjectFile(const InstallContext& context, const std::string& path, const ObjectFetch& fetch);
static Result PlaceObject(const InstallContext& context, const std::string& decoded, const ObjectFetch& fetch);
static std::optional<PatchFetch> ChoosePatch(const InstallContext& context, const FileEntry& entry,
                                            const IndexedFile& file);
static Result ApplyPatchFile(const std::string& part, const ObjectFetch& fetch, const std::string& decoded);
static PartCheck TakePatch(const InstallContext& context, const std::string& part, const ObjectFetch& fetch,
                           Result& why);
static Result FetchPatch(const InstallContext& context, TransferHandle& connection, const ObjectFetch& fetch,
                         FetchProgress& progress, size_t slot);
static PartCheck TakeObject(const InstallContext& context, const std::string& part, const ObjectFetch& fetch,
                            Result& why);
static Result FetchObject(const InstallContext& context, TransferHandle& connection, const ObjectFetch& fetch,
                          FetchProgress& progress, size_t slot);
static Result FetchObjects(const InstallContext& context, const std::vector<ObjectFetch>& fetches);
static Result ObtainManifest(const InstallContext& context, const FileIndex& index, std::string& text);

// The list's "files" key: the index of this very release, under its plain
// name, with a digest to check it by.
// The installation's own channel, as its complete run recorded it: a
// release of another channel is another package, for the volumes (and so is
// an installation without a record).
static bool SameChannel(const InstallContext& context) {
  ReleaseRecord installed;
  return ReadReleaseRecord(context.installFolder, installed).ok() && installed.channel == context.channel;
}

static bool FileHasDigest(const std::string& path, const std::string& sha256) {
  return PathExists(path) && LowerAscii(Sha256OfFile(path)) == sha256;
}

// The index, from the copy an earlier run kept in temp\ when it is this
// very index, otherwise from the server; checked against the signed list
// either way, and kept for the next run (a run with nothing new then
// fetches only the list).
static Result ObtainIndexText(const InstallContext& context, const PackageList& list, std::string& text) {
  const ListedFileIndex& files = list.files;
  const std::string kept = context.tempFolder + files.name;
  text = ReadWholeFile(kept);
  if (text.size() == files.size && LowerAscii(Sha256OfBytes(text)) == files.sha256) return Result::Ok();
  // One attempt a server: the store is worth no retries of its own (the
  // volumes serve when it fails), but another server may still have it.
  for (;;) {
    const std::string server = context.ServerBase();
    const std::string url = ServerUrlOn(context, server, "/" + files.name);
    int32_t status = 0;
    text = LoggedHttpRequest(context, url,
                             {.statusCode = &status, .maxBodyBytes = static_cast<int32_t>(files.size) + 1});
    Result fetched;
    if (text.empty()) {
      fetched = Result::Fail("file index request", url).Http(status);
    } else if (text.size() != files.size || LowerAscii(Sha256OfBytes(text)) != files.sha256) {
      fetched = Result::Fail("file index does not match the list", url);
    }
    if (fetched) break;
    if (context.Closing() || !context.ServerFailed(server)) return fetched;
    context.Report().Note(fetched.Describe());
  }
  EnsureFolderFor(context.tempFolder);
  if (Result keptCopy = WriteFileReplacing(kept, text); !keptCopy) context.Report().Note(keptCopy.Describe());
  return Result::Ok();
}

static bool LocalCopyMatches(const std::string& path, const StoreObject& object, std::string& text) {
  text = ReadWholeFile(path);
  return text.size() == object.size && LowerAscii(Sha256OfBytes(text)) == object.sha256;
}

// A file already in temp\ with exactly the listed content (an earlier run
// left it) need not come again.
static bool HoldsContent(const InstallContext& context, const std::string& path, const StoreObject& object,
                         const std::string& md5) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
  const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (size != object.size || !FileHasDigest(path, object.sha256)) return false;
  return md5.empty() || (context.digests && LowerAscii(context.digests->Md5OfFile(path)) == md5);
}

// Bytes the volume route would download: volumes already in the cache at
// their listed size cost nothing more (their digest is checked when used).
static uint64_t VolumesToDownload(const InstallContext& context, const PackageList& list) {
  uint64_t bytes = 0;
  for (const PackageVolume& volume : list.volumes) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const std::string cached = VolumePath(context, list, volume.suffix);
    const bool present = GetFileAttributesExA(cached.c_str(), GetFileExInfoStandard, &data) &&
                         data.nFileSizeHigh == 0 && data.nFileSizeLow == volume.size;
    if (!present) bytes += volume.size;
  }
  return bytes;
}

Result PlanStoreFetch(const InstallContext& context, const PackageList& list, const FileIndex& index,
                      PlacementPlan& placement, StorePlan& plan) {
  plan = StorePlan();
  placement.installCounts = PlacementCounts();
  placement.webCounts = PlacementCounts();
  if (!ReadManifest(context, placement.manifestText, placement.installQueue, placement.webQueue,
                    &placement.installCounts, &placement.webCounts))
    return Result::Fail("manifest is not JSON");
  return PlanStoreObjects(context, list, index, placement, plan);
}

Result PlanStoreObjects(const InstallContext& context, const PackageList& list, const FileIndex& index,
                        const PlacementPlan& placement, StorePlan& plan) {
  plan = StorePlan();
  std::map<std::string, size_t> byObject;  // object name -> position in plan.fetches
  std::map<std::string, bool> named;       // stored names already planned
  for (const std::vector<FileEntry>* queue : {&placement.installQueue, &placement.webQueue}) {
    for (const FileEntry& entry : *queue) {
      // The placement would refuse it: the volume route fails the run the
      // way it always has.
      if (!entry.refused) return Result::Fail("the manifest has an entry the placement refuses", entry.name);
      ++plan.entriesQueued;
      if (entry.type != "f") continue;
      const auto found = index.files.find(entry.name);
      if (found == index.files.end() || found->second.folder)
        return Result::Fail("file index has no object for a queued entry", entry.name);
      const IndexedFile& file = found->second;
      if (!named.emplace(file.storedName, true).second) continue;
      if (HoldsContent(context, context.tempFolder + file.storedName, file.content, file.md5)) continue;
      const auto slot = byObject.find(file.content.name);
      if (slot != byObject.end()) {
        // One content, one MD5: an index that says otherwise is not used.
        if (plan.fetches[slot->second].md5 != file.md5)
          return Result::Fail("file index gives one object two MD5s", file.content.name);
        plan.fetches[slot->second].storedNames.push_back(file.storedName);
        continue;
      }
      byObject.emplace(file.content.name, plan.fetches.size());
      plan.fetches.push_back(ObjectFetch{file.content, file.md5, {file.storedName}, ChoosePatch(context, entry, file)});
      plan.storeBytes += plan.fetches.back().FetchBytes();
      plan.patches += plan.fetches.back().patch.has_value();
    }
  }
  plan.volumeBytes = VolumesToDownload(context, list);
  return Result::Ok();
}

// The smallest patch whose old content the installed target holds, when it
// costs less than the object. Only a file placed where the manifest names
// it: a web file or a nested archive is not what its target holds.
static std::optional<PatchFetch> ChoosePatch(const InstallContext& context, const FileEntry& entry,
                                            const IndexedFile& file) {
  if (file.patches.empty() || entry.state != "m" || entry.web || !entry.zip.empty() ||
      file.content.size > kMaxPatchedFileBytes)
    return std::nullopt;
  // The decisions have just read the target: its row answers, and only a
  // file that changed since is hashed.
  std::string installed = context.placedIndex ? context.placedIndex->VouchedMd5(entry.target) : std::string();
  if (installed.empty() && context.digests) installed = LowerAscii(context.digests->Md5OfFile(entry.target));
  const StorePatch* best = nullptr;
  for (const StorePatch& patch : file.patches)
    if (!installed.empty() && patch.fromMd5 == installed && patch.fromSize <= kMaxPatchedFileBytes &&
        patch.size < file.content.encodedSize && (!best || patch.size < best->size))
      best = &patch;
  if (!best) return std::nullopt;
  return PatchFetch{*best, entry.target};
}

bool StoreIsCheaper(const StorePlan& plan) {
  if (plan.storeBytes == 0) return true;
  return static_cast<double>(plan.storeBytes) < kStoreShareOfVolumes * static_cast<double>(plan.volumeBytes);
}

// Aborts the transfer when the run closes, another object failed the fetch,
// or the server sends more than the listed object (a server cannot fill
// the disk through the store).
static int ObjectProgress(uintptr_t userData, int64_t, int64_t downloaded, int64_t, int64_t) {
  const auto* watch = reinterpret_cast<const ObjectWatch*>(userData);
  if (watch->progress->Failed() || watch->context->Closing()) return 1;
  if (downloaded < 0) return 0;
  if (static_cast<uint64_t>(downloaded) > watch->encodedSize) return 1;
  watch->progress->Received(watch->slot, static_cast<uint64_t>(downloaded));
  return 0;
}

// The decoded file against the index: its SHA-256 (which names the object)
// and the manifest's MD5 (what the placement and the next run compare).
static Result CheckObjectFile(const InstallContext& context, const std::string& path, const ObjectFetch& fetch) {
  if (!FileHasDigest(path, fetch.object.sha256)) return Result::Fail("object SHA-256 check", fetch.object.name);
  if (!fetch.md5.empty() && (!context.digests || LowerAscii(context.digests->Md5OfFile(path)) != fetch.md5))
    return Result::Fail("object MD5 check", fetch.object.name);
  return Result::Ok();
}

// The checked file takes its stored name (and a copy each further name).
static Result PlaceObject(const InstallContext& context, const std::string& decoded, const ObjectFetch& fetch) {
  const std::string first = context.tempFolder + fetch.storedNames.front();
  for (size_t k = 1; k < fetch.storedNames.size(); ++k) {
    const std::string other = context.tempFolder + fetch.storedNames[k];
    if (!CopyFileA(decoded.c_str(), other.c_str(), FALSE)) return Result::FailWithLastError("copy object", other);
  }
  if (!MoveFileExA(decoded.c_str(), first.c_str(), MOVEFILE_REPLACE_EXISTING))
    return Result::FailWithLastError("name object", first);
  return Result::Ok();
}

// The fetched patch against the index, the installed file against what the
// patch starts from (its size and SHA-256: the placement index vouched only
// for its MD5), then the new content into `decoded`.
static Result ApplyPatchFile(const std::string& part, const ObjectFetch& fetch, const std::string& decoded) {
  const StorePatch& patch = fetch.patch->patch;
  // A patch is applied in memory: the old content, the patch and the new
  // content at once. One at a time, so the workers never hold more than one
  // such set (a few megabytes for a program; up to the cap) beside what
  // the objects' route holds. Applying takes milliseconds, the fetch is not
  // held up.
  static std::mutex oneAtATime;
  std::lock_guard<std::mutex> turn(oneAtATime);
  Result outcome;
  try {
    const std::string bytes = ReadWholeFile(part);
    if (bytes.size() != patch.size || LowerAscii(Sha256OfBytes(bytes)) != patch.sha256)
      outcome = Result::Fail("patch SHA-256 check", patch.name);
    const std::string old = outcome ? ReadWholeFile(fetch.patch->oldPath) : std::string();
    if (outcome && (old.size() != patch.fromSize || LowerAscii(Sha256OfBytes(old)) != patch.from))
      outcome = Result::Fail("installed file is not the patch's old content", fetch.patch->oldPath);
    std::string content;
    if (outcome) outcome = ApplyPatch(bytes, old, fetch.object.size, content);
    if (outcome) outcome = WriteWholeFile(decoded, content);
  } catch (const std::bad_alloc&) {
    outcome = Result::Fail("patch: not enough memory to apply it", patch.name);
  }
  return outcome;
}

// The whole patch: applied to the installed file, checked as the object
// would be, and given the object's names. Used or not, it is not kept: a
// damaged patch is never tried again, the object serves instead.
static PartCheck TakePatch(const InstallContext& context, const std::string& part, const ObjectFetch& fetch,
                           Result& why) {
  const std::string decoded = context.tempFolder + fetch.storedNames.front() + kDecodedSuffix;
  Result applied = ApplyPatchFile(part, fetch, decoded);
  if (applied) applied = CheckObjectFile(context, decoded, fetch);
  if (applied) applied = PlaceObject(context, decoded, fetch);
  DeleteFileA(part.c_str());
  if (applied) return PartCheck::kTaken;
  DeleteFileA(decoded.c_str());
  why = applied;
  return PartCheck::kFinal;
}

// The patch chosen for an object, over the object's connection and
// resumable like it (what arrived stays in its ".part" for the next run).
// One attempt: a failure is the reason the object is fetched instead.
static Result FetchPatch(const InstallContext& context, TransferHandle& connection, const ObjectFetch& fetch,
                         FetchProgress& progress, size_t slot) {
  const StorePatch& patch = fetch.patch->patch;
  ObjectWatch watch{&progress, &context, slot, patch.size};
  ResumableFetch resumable;
  resumable.what = "patch";
  resumable.path = "/" + std::string(names::kPatchFolder) + "/" + patch.name;
  resumable.partPath = context.tempFolder + patch.name + kPartSuffix;
  resumable.size = static_cast<int64_t>(patch.size);
  resumable.attempts = 1;
  resumable.retryDamaged = false;
  // Patches never change either.
  resumable.connection = &connection;
  resumable.progress = ObjectProgress;
  resumable.progressData = reinterpret_cast<uintptr_t>(&watch);
  resumable.stopped = [&progress] { return progress.Failed(); };
  resumable.check = [&](Result& why) { return TakePatch(context, resumable.partPath, fetch, why); };
  resumable.note = [&progress](const std::string& line) { progress.Note(line); };
  return FetchResumable(context, resumable);
}

// The whole encoded object: decoded (or copied) beside its stored name,
// checked against the index and given its names; a damaged one is dropped.
static PartCheck TakeObject(const InstallContext& context, const std::string& part, const ObjectFetch& fetch,
                            Result& why) {
  const StoreObject& object = fetch.object;
  const std::string decoded = context.tempFolder + fetch.storedNames.front() + kDecodedSuffix;
  Result checked = object.Encoded() ? DecodeXzFile(part, decoded, object.size)
                                    : (CopyFileA(part.c_str(), decoded.c_str(), FALSE)
                                           ? Result::Ok()
                                           : Result::FailWithLastError("copy object", decoded));
  if (checked) checked = CheckObjectFile(context, decoded, fetch);
  if (!checked) {
    DeleteFileA(decoded.c_str());
    why = checked;
    return PartCheck::kDamaged;
  }
  // The server gave what the index names; what fails now is ours.
  if (Result placed = PlaceObject(context, decoded, fetch); !placed) {
    DeleteFileA(decoded.c_str());
    why = placed;
    return PartCheck::kLocal;
  }
  DeleteFileA(part.c_str());
  return PartCheck::kTaken;
}

// One object into temp\, over the worker's kept-alive `connection`.
static Result FetchObject(const InstallContext& context, TransferHandle& connection, const ObjectFetch& fetch,
                          FetchProgress& progress, size_t slot) {
  if (fetch.patch) {
    const Result patched = FetchPatch(context, connection, fetch, progress, slot);
    if (patched) return patched;
    progress.Note("file store: patch not used, the whole object instead: " + patched.Describe());
    if (progress.Failed() || context.Closing()) return patched;
  }
  const StoreObject& object = fetch.object;
  ObjectWatch watch{&progress, &context, slot, object.encodedSize};
  ResumableFetch resumable;
  resumable.what = "object";
  resumable.path = "/" + std::string(names::kStoreFolder) + "/" + object.name;
  resumable.partPath = context.tempFolder + object.name + kPartSuffix;
  resumable.size = static_cast<int64_t>(object.encodedSize);
  resumable.attempts = kObjectAttempts;
  resumable.retryWaitMs = kObjectRetryWaitMs;
  // Objects never change: caches on the way may serve them, and the
  // connection stays open for the next one.
  resumable.connection = &connection;
  resumable.progress = ObjectProgress;
  resumable.progressData = reinterpret_cast<uintptr_t>(&watch);
  resumable.stopped = [&progress] { return progress.Failed(); };
  resumable.check = [&](Result& why) { return TakeObject(context, resumable.partPath, fetch, why); };
  resumable.note = [&progress](const std::string& line) { progress.Note(line); };
  return FetchResumable(context, resumable);
}

static Result FetchObjects(const InstallContext& context, const std::vector<ObjectFetch>& fetches) {
  std::vector<uint64_t> sizes;
  for (const ObjectFetch& fetch : fetches) sizes.push_back(fetch.FetchBytes());
  Reporter& report = context.Report();
  FetchProgress progress(context, std::move(sizes), [&report](int32_t done, int32_t n) {
    report.Phase(RunPhase::kFetchingFiles, done, n);
  });
  if (!fetches.empty() && !EnsureFolderFor(context.tempFolder))
    return Result::FailWithLastError("make the temporary folder", context.tempFolder);
  // Each worker's own handle: its connection serves every object it takes.
  // Made on the worker's thread, at its first object.
  std::vector<std::unique_ptr<TransferHandle>> connections(kStoreJobs);
  const Result fetched = progress.RunAll(kStoreJobs, [&](size_t index, size_t worker) {
    if (!connections[worker]) connections[worker] = std::make_unique<TransferHandle>();
    return FetchObject(context, *connections[worker], fetches[index], progress, index);
  });
  if (context.Closing()) return Result::Fail("file store: the window was closed");
  return fetched;
}

// The manifest: the installation's own copy or the one in temp\ when either
// is this release's, otherwise its object from the store.
static Result ObtainManifest(const InstallContext& context, const FileIndex& index, std::string& text) {
  for (const std::string& path :
       {context.installFolder + names::kManifest, context.tempFolder + names::kManifest})
    if (LocalCopyMatches(path, index.manifest, text)) return Result::Ok();
  const ObjectFetch fetch{index.manifest, std::string(), {names::kManifest}};
  if (Result fetched = FetchObjects(context, {fetch}); !fetched) return fetched;
  if (!LocalCopyMatches(context.tempFolder + names::kManifest, index.manifest, text))
    return Result::Fail("manifest object unreadable", context.tempFolder + names::kManifest);
  return Result::Ok();
}

Result ObtainRelease(const InstallContext& context, const PackageList& list, FileIndex& index,
                     std::string& manifestText) {
  Result outcome = CheckListedFileIndex(list);
  std::string indexText;
  if (outcome) outcome = ObtainIndexText(context, list, indexText);
  if (outcome) outcome = ParseFileIndex(indexText, index);
  if (outcome && index.time != list.time) outcome = Result::Fail("file index is of another release", index.time);
  if (outcome) outcome = ObtainManifest(context, index, manifestText);
  if (outcome) outcome = CheckIndexAgainstManifest(index, manifestText);
  return outcome;
}

Result StoreMayServe(const InstallContext& context, const PackageList& list, const PlacementIndex& placed) {
  Reporter& report = context.Report();
  Result outcome = CheckListedFileIndex(list);
  // An installation whose index is missing or damaged has nothing that
  // vouches for its files: the volumes, as ever (a fact, not a failure). A
  // repair vouches for nothing anyway, hashing every file: its decisions are
  // exact, and the store serves it the files that differ.
  if (outcome && placed.KnownRows() == 0 && !context.repair) {
    report.Note("file store not used: no placement index vouches for the installed files");
    return Result::Fail("no placement index");
  }
  if (outcome && !SameChannel(context))
    outcome = Result::Fail("the installation records no release of this channel");
  if (!outcome) report.Note("file store not used: " + outcome.Describe());
  return outcome;
}

Result FetchFromStore(const InstallContext& context, const StorePlan& plan, const std::string& manifestText) {
  if (!plan.fetches.empty()) {
    char size[32];
    const double bytes = static_cast<double>(plan.storeBytes);
    if (bytes < 1024.0 * 1024.0)
      std::snprintf(size, sizeof size, "%.1f KB", bytes / 1024.0);
    else
      std::snprintf(size, sizeof size, "%.1f MB", bytes / (1024.0 * 1024.0));
    context.Report().Note("fetching " + std::to_string(plan.fetches.size()) + " changed files, " + size);
  }
  Result outcome = FetchObjects(context, plan.fetches);
  // The manifest lies where the volumes would have put it.
  if (outcome) outcome = WriteFileReplacing(context.tempFolder + names::kManifest, manifestText);
  return outcome;
}

Result AcquireFromStore(const InstallContext& context, const PackageList& list, PlacementIndex& placed,
                        PlacementPlan& placement) {
  Reporter& report = context.Report();
  placement = PlacementPlan();
  // Why not is noted already.
  if (Result may = StoreMayServe(context, list, placed); !may) return may;
  Result outcome;
  FileIndex index;
  PlacementPlan planned;
  if (outcome) outcome = ObtainRelease(context, list, index, planned.manifestText);
  StorePlan plan;
  if (outcome) {
    InstallContext indexed = context;
    indexed.placedIndex = &placed;
    outcome = PlanStoreFetch(indexed, list, index, planned, plan);
  }
  if (outcome) {
    report.Note("file store: " + std::to_string(plan.entriesQueued) + " entries to place, " +
                std::to_string(plan.fetches.size()) + " objects (" + std::to_string(plan.patches) +
                " by patch) of " + std::to_string(plan.storeBytes) +
                " bytes against " + std::to_string(plan.volumeBytes) + " bytes of volumes");
    if (!StoreIsCheaper(plan)) outcome = Result::Fail("the volumes are the cheaper download");
  }
  if (outcome) outcome = FetchFromStore(context, plan, planned.manifestText);
  if (!outcome) {
    report.Note("file store not used: " + outcome.Describe());
    return outcome;
  }
  report.Note("file store: release " + list.time + " acquired from " + std::to_string(plan.fetches.size()) +
              " objects");
  placement = std::move(planned);
  return Result::Ok();
}

}  // namespace zir
