// Install phase 3: the package's manifest read against what is installed
// now, the two queues built. Nothing changes yet.
#include "files.h"
#include "install_names.h"
#include "install_run.h"

namespace zir {

Result InstallPlan(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  // Deciding again would read every installed file's facts a second time.
  if (run.planned) return Result::Ok();
  // What the last complete run placed spares hashing the files it left
  // untouched since; without a usable index every file is hashed.
  if (!ctx.placedIndex) run.ownIndex.Load(ctx.installFolder + kPlacementIndexFile);
  const std::string manifestPath = ctx.tempFolder + names::kManifest;
  run.manifestText = ReadWholeFile(manifestPath);
  if (!ReadManifest(run.placement, run.manifestText, run.installQueue, run.webQueue, &run.installCounts,
                    &run.webCounts)) {
    // Without a manifest nothing can be placed: say so instead of leaving the
    // page on the extraction message.
    return run.Fail(RunFailure::kExtract, Result::Fail("read manifest", manifestPath));
  }
  return Result::Ok();
}

}  // namespace zir
