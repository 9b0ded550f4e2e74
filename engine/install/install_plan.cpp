// Install phase 3: the package's manifest read against what is installed
// now, the two queues built, and the room they need checked against the
// drive's free space. Nothing changes yet.
#include <windows.h>

#include <functional>

#include "engine/install/install_run.h"
#include "files.h"
#include "install_names.h"

namespace zir {

// A nested archive's unpacked size is not in the manifest: taken as this
// many times its packed size, plus the packed copy itself.
constexpr uint64_t kUnpackedPerPackedByte = 3;

using SizeOf = std::function<uint64_t(const FileEntry&)>;

static uint64_t FileSize(const std::string& path);
static uint64_t BytesToWrite(const InstallRun& run, const SizeOf& sizeOf);
static Result CheckFreeSpace(InstallRun& run, uint64_t needed);

void LoadPlacementIndex(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  if (ctx.placedIndex || run.indexLoaded) return;
  run.indexLoaded = true;
  const std::string indexPath = ctx.installFolder + kPlacementIndexFile;
  if (ctx.repair) {
    ctx.Report().Note("repair: every installed file is hashed");
    run.ownIndex.HashEverything();
  } else if (!run.ownIndex.Load(indexPath) && PathExists(indexPath)) {
    // The same as a repair: nothing vouches for any file.
    ctx.Report().Note("placement index damaged, every installed file is hashed: " + indexPath);
    run.ownIndex.HashEverything();
  }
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
  for (const std::vector<FileEntry>* queue : {&run.installQueue, &run.webQueue})
    for (const FileEntry& e : *queue) {
      if (e.type != "f") continue;
      const uint64_t size = sizeOf(e);
      bytes += size;
      if (queue == &run.installQueue && !e.zip.empty()) bytes += size * kUnpackedPerPackedByte;
    }
  return bytes + run.manifestText.size() * 2;
}

static Result CheckFreeSpace(InstallRun& run, uint64_t bytes) {
  const InstallContext& ctx = run.ctx;
  ULARGE_INTEGER available{};
  // Before a first install's folder exists, its drive answers.
  const std::string asked = FolderExists(ctx.installFolder) ? ctx.installFolder : ParentFolder(ctx.installFolder);
  if (!GetDiskFreeSpaceExA(asked.c_str(), &available, nullptr, nullptr))
    return run.Fail(RunFailure::kDiskSpace, Result::FailWithLastError("ask the free space of", ctx.installFolder));
  const uint64_t needed = bytes + ctx.spareBytes;
  ctx.Report().Note("disk space: " + std::to_string(needed >> 10) + " KiB needed, " +
                    std::to_string(available.QuadPart >> 10) + " KiB free");
  if (available.QuadPart >= needed) return Result::Ok();
  return run.Fail(RunFailure::kDiskSpace,
                  Result::Fail("too little free space (" + std::to_string(needed >> 10) + " KiB needed, " +
                                   std::to_string(available.QuadPart >> 10) + " KiB free) on",
                               ctx.installFolder));
}

Result PlanAhead(InstallRun& run, const FileIndex& index, std::string manifestText) {
  LoadPlacementIndex(run);
  run.manifestText = std::move(manifestText);
  if (!ReadManifest(run.placement, run.manifestText, run.installQueue, run.webQueue, &run.installCounts,
                    &run.webCounts))
    return run.Fail(RunFailure::kExtract, Result::Fail("read the file index's manifest"));
  run.planned = true;
  run.plannedAhead = true;
  // The index gives every size: nothing is extracted yet to ask.
  const auto listedSize = [&index](const FileEntry& e) -> uint64_t {
    const auto found = index.files.find(e.name);
    return found == index.files.end() ? 0 : found->second.content.size;
  };
  // The whole package lands in temp\ first; what is copied out of it (or
  // unpacked) then needs its own room, as after an extraction.
  uint64_t extracted = index.manifest.size;
  for (const auto& [name, file] : index.files) extracted += file.content.size;
  return CheckFreeSpace(run, extracted + BytesToWrite(run, listedSize));
}

Result InstallPlan(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  LoadPlacementIndex(run);
  // The store route planned the run already: deciding again would read
  // every installed file's facts a second time.
  if (run.plannedAhead) return Result::Ok();
  const SizeOf onDisk = [](const FileEntry& e) { return FileSize(e.source); };
  if (run.planned) return CheckFreeSpace(run, BytesToWrite(run, onDisk));
  const std::string manifestPath = ctx.tempFolder + names::kManifest;
  run.manifestText = ReadWholeFile(manifestPath);
  if (!ReadManifest(run.placement, run.manifestText, run.installQueue, run.webQueue, &run.installCounts,
                    &run.webCounts)) {
    // Without a manifest nothing can be placed: say so instead of leaving the
    // page on the extraction message.
    return run.Fail(RunFailure::kExtract, Result::Fail("read manifest", manifestPath));
  }
  return CheckFreeSpace(run, BytesToWrite(run, onDisk));
}

}  // namespace zir
