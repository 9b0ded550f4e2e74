// Install phase 3: the package's manifest read against what is installed
// now, the two queues built, and the room they need checked against the
// drive's free space. Nothing changes yet.
#include <windows.h>

#include "files.h"
#include "install_names.h"
#include "install_run.h"

namespace zir {

// A nested archive's unpacked size is not in the manifest: taken as this
// many times its packed size, plus the packed copy itself.
constexpr uint64_t kUnpackedPerPackedByte = 3;

static uint64_t FileSize(const std::string& path);
static uint64_t BytesToWrite(const InstallRun& run);
static Result CheckFreeSpace(InstallRun& run);

void LoadPlacementIndex(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  if (ctx.placedIndex || run.indexLoaded) return;
  run.indexLoaded = true;
  const std::string indexPath = ctx.installFolder + kPlacementIndexFile;
  if (ctx.repair) {
    ctx.Report().Note("repair: every installed file is hashed");
  } else if (!run.ownIndex.Load(indexPath) && PathExists(indexPath)) {
    // The same as a repair: nothing vouches for any file.
    ctx.Report().Note("placement index damaged, every installed file is hashed: " + indexPath);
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
static uint64_t BytesToWrite(const InstallRun& run) {
  uint64_t bytes = 0;
  for (const std::vector<FileEntry>* queue : {&run.installQueue, &run.webQueue})
    for (const FileEntry& e : *queue) {
      if (e.type != "f") continue;
      const uint64_t size = FileSize(e.source);
      bytes += size;
      if (queue == &run.installQueue && !e.zip.empty()) bytes += size * kUnpackedPerPackedByte;
    }
  return bytes + run.manifestText.size() * 2;
}

static Result CheckFreeSpace(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExA(ctx.installFolder.c_str(), &available, nullptr, nullptr))
    return run.Fail(RunFailure::kDiskSpace, Result::FailWithLastError("ask the free space of", ctx.installFolder));
  const uint64_t needed = BytesToWrite(run) + ctx.spareBytes;
  ctx.Report().Note("disk space: " + std::to_string(needed >> 10) + " KiB needed, " +
                    std::to_string(available.QuadPart >> 10) + " KiB free");
  if (available.QuadPart >= needed) return Result::Ok();
  return run.Fail(RunFailure::kDiskSpace,
                  Result::Fail("too little free space (" + std::to_string(needed >> 10) + " KiB needed, " +
                                   std::to_string(available.QuadPart >> 10) + " KiB free) on",
                               ctx.installFolder));
}

Result InstallPlan(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  LoadPlacementIndex(run);
  // The store route planned the run already: deciding again would read
  // every installed file's facts a second time.
  if (run.planned) return CheckFreeSpace(run);
  const std::string manifestPath = ctx.tempFolder + names::kManifest;
  run.manifestText = ReadWholeFile(manifestPath);
  if (!ReadManifest(run.placement, run.manifestText, run.installQueue, run.webQueue, &run.installCounts,
                    &run.webCounts)) {
    // Without a manifest nothing can be placed: say so instead of leaving the
    // page on the extraction message.
    return run.Fail(RunFailure::kExtract, Result::Fail("read manifest", manifestPath));
  }
  return CheckFreeSpace(run);
}

}  // namespace zir
