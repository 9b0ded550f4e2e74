// The install driver: the phases of install_run.h one after the other, and
// the run's one exit, which reports a failure once.
#include "engine/install/install_driver.h"

#include "engine/install/install_run.h"
#include "engine/journal/install_journal.h"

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

InstallRun::~InstallRun() = default;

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

// A failure ends the run. Once the installation began to change, every
// change is undone first: the installation is again what it was before the
// run. The bar goes back to 0 and the failure stays on the page; the window
// stays open. A run that gave way to closing shows nothing more.
static Result EndRun(InstallRun& run, const Result& outcome) {
  if (outcome) return outcome;
  Reporter& report = run.ctx.Report();
  Result reason = outcome;
  if (run.journal) {
    const UndoOutcome undone = run.journal->RollBack();
    run.journal = nullptr;
    run.placement.journal = nullptr;
    report.Note(undone.Summary());
    for (const std::string& program : undone.restarted) report.Note("started again: " + program);
    for (const Result& failed : undone.failed) report.Note("not undone: " + failed.Describe());
    // What stays changed is part of the failure.
    if (!undone.failed.empty())
      reason = Result::Fail(outcome.what() + "; not undone: " + undone.failed.front().what(),
                            undone.failed.front().path())
                   .Win32(undone.failed.front().win32());
  }
  if (run.stopped) return reason;
  report.Progress(0);
  report.Failed(run.failure, reason);
  return reason;
}

Result RunInstall(const InstallContext& ctx) {
  if (ctx.installFolder.empty()) return Result::Fail("install: no install folder");
  InstallRun run(ctx);
  return EndRun(run, RunPhases(run));
}

}  // namespace zir
