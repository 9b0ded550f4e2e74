// The install driver: the phases of install_run.h one after the other, and
// the run's one exit, which reports a failure once.
#include "engine/install/install_driver.h"

#include "engine/install/install_run.h"
#include "engine/journal/install_journal.h"

namespace zir {

static Result RunPhases(InstallRun& run);
static Result EndRun(InstallRun& run, const Result& outcome);

// The plan comes before the acquisition: the run is planned on the file
// index's manifest when the list names one; a package whose manifest comes only
// with its volumes is planned once extracted.
static Result RunPhases(InstallRun& run) {
  Result outcome = InstallFetchList(run);
  if (outcome) outcome = InstallPlan(run);
  if (outcome) outcome = InstallAcquire(run);
  if (outcome && !run.plannedAhead) outcome = InstallPlanExtracted(run);
  using Phase = Result (*)(InstallRun&);
  for (Phase phase : {InstallApply, InstallCommit, InstallFinish})
    if (outcome) outcome = phase(run);
  return outcome;
}

// A failure ends the run. Once the installation began to change, every
// change is undone first: the installation is again what it was before the
// run. The bar goes back to 0 and the failure stays on the page; the window
// stays open. A run that gave way to closing shows nothing more.
static Result EndRun(InstallRun& run, const Result& outcome) {
  if (outcome) return outcome;
  Reporter& report = run.settings.Report();
  Result reason = outcome;
  if (UndoOutcome undone; run.RollBack(undone)) {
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

Result RunInstall(const InstallSettings& settings) {
  if (settings.installFolder.empty()) return Result::Fail("install: no install folder");
  InstallRun run(settings);
  return EndRun(run, RunPhases(run));
}

}  // namespace zir
