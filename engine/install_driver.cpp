// The install driver: the phases of install_run.h one after the other, and
// the run's one exit, which reports a failure once.
#include "install_driver.h"

#include "install_run.h"

namespace zir {

static Result RunPhases(InstallRun& run);
static Result EndRun(InstallRun& run, const Result& outcome);

InstallRun::InstallRun(const InstallContext& context)
    : ctx(context), placement(context), ownIndex(context.digests, context.installFolder) {
  if (!placement.placedIndex) placement.placedIndex = &ownIndex;
  placement.knownFolders = &folders;
  placement.listings = &listings;
  folders.UseListings(&listings);
  placement.extracted = &written;
}

Result InstallRun::Fail(RunFailure why, const Result& reason) {
  failure = why;
  return reason;
}

Result InstallRun::Stopped() {
  stopped = true;
  return Result::Fail("install stopped by closing");
}

static Result RunPhases(InstallRun& run) {
  using Phase = Result (*)(InstallRun&);
  constexpr Phase kPhases[] = {InstallFetchList, InstallAcquire, InstallPlan,
                               InstallApply,     InstallCommit,  InstallFinish};
  for (Phase phase : kPhases)
    if (Result done = phase(run); !done) return done;
  return Result::Ok();
}

// A failure ends the run: the bar goes back to 0 and the failure stays on
// the page; the window stays open. A run that gave way to closing shows
// nothing more.
static Result EndRun(InstallRun& run, const Result& outcome) {
  if (outcome || run.stopped) return outcome;
  run.ctx.Report().Progress(0);
  run.ctx.Report().Failed(run.failure, outcome);
  return outcome;
}

Result RunInstall(const InstallContext& ctx) {
  if (ctx.installFolder.empty()) return Result::Fail("install: no install folder");
  InstallRun run(ctx);
  return EndRun(run, RunPhases(run));
}

}  // namespace zir
