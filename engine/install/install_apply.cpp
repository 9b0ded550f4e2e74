// Install phase 4: the install pass puts the package's files into the
// installation, the web pass publishes the web service's files.
#include <windows.h>

#include "engine/install/install_run.h"
#include "engine/journal/install_journal.h"
#include "engine/placement/removed_files.h"
#include "files.h"
#include "install_names.h"
#include "publisher_key.h"

namespace zir {

// Set only by the install benchmark, for its baseline: the same run without
// a journal (and so without rollback). Only a build for tests (one that
// carries the test publisher key) listens to it: an operator's environment
// can never turn an update's rollback off.
constexpr char kNoJournalVariable[] = "ZIR_BENCH_NO_JOURNAL";
// The same for the flushes before the commit: the baseline of their cost.
constexpr char kNoFlushVariable[] = "ZIR_BENCH_NO_FLUSH";

static float PassFraction(size_t k, size_t n);
static void ShowPassProgress(Reporter& reporter, float fraction, float& shown);
static Result InstallPass(InstallRun& run);
static Result RemoveDropped(InstallRun& run);
static Result WebPass(InstallRun& run);

static float PassFraction(size_t k, size_t n) {
  return static_cast<float>(static_cast<int>(static_cast<double>(k) / static_cast<double>(n) * 100.0)) / 100.0f;
}

// The bar moves in hundredths: a page update (a synchronous trip to the UI
// thread and the engine) is sent only when the shown value changes, not for
// each of thousands of entries.
static void ShowPassProgress(Reporter& reporter, float fraction, float& shown) {
  if (fraction == shown) return;
  reporter.Progress(fraction);
  shown = fraction;
}

bool EntryPlaced(InstallRun& run, const FileEntry& entry, const Result& result, Result& failure) {
  run.installCounts.Count(result);
  if (!result) {
    failure = result;
    return false;
  }
  if (run.ctx.Closing()) return false;
  if (entry.type == "f") {
    run.Index().Placed(entry.target, entry.md5);
    if (run.journal) run.journal->Wrote(entry.target);
    if (run.journal && !entry.zip.empty()) run.journal->WroteTree(entry.zipFolder + entry.baseName);
  }
  return true;
}

// What the extraction left to place (all of it, unless entries were placed
// while it ran: the bar then starts where they left it).
static Result InstallPass(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  Reporter& report = ctx.Report();
  report.Phase(RunPhase::kPlacing);
  const size_t total = run.placedAhead + run.installQueue.size();
  float shown = total ? PassFraction(run.placedAhead, total) : 0;
  report.Progress(shown);
  if (!OrderExecutablesFirst(run.installQueue, [&ctx] { return !ctx.Closing(); })) return run.Stopped();
  size_t done = run.placedAhead;
  Result placeFailure;
  const bool placedAll = PlaceQueue(run.placement, run.installQueue, ctx.placementJobs,
                                    [&](const FileEntry& entry, const Result& result) {
                                      if (!EntryPlaced(run, entry, result, placeFailure)) return false;
                                      ShowPassProgress(report, PassFraction(++done, total), shown);
                                      return true;
                                    });
  NotePlacementCounts(ctx, "placement", run.installCounts);
  if (!placeFailure) return run.Fail(RunFailure::kPlacement, placeFailure);
  if (!placedAll) return run.Stopped();
  return Result::Ok();
}

// What the installed release placed and this one no longer lists goes, once
// the new files are in (the installation's manifest is still the installed
// release's until Commit writes this one's).
static Result RemoveDropped(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  if (ctx.Closing()) return run.Stopped();
  RemovalCounts counts;
  const std::string installed = ReadWholeFile(ctx.installFolder + names::kManifest);
  if (Result removed = RemoveDroppedFiles(run.placement, installed, run.manifestText, counts); !removed)
    return run.Fail(RunFailure::kPlacement, removed);
  return Result::Ok();
}

static Result WebPass(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  Reporter& report = ctx.Report();
  report.Phase(RunPhase::kPublishing);
  report.Progress(0);
  float shown = 0;
  Result outcome;
  for (size_t k = 1; k <= run.webQueue.size() && outcome; ++k) {
    if (ctx.Closing()) {
      outcome = run.Stopped();
      break;
    }
    ShowPassProgress(report, PassFraction(k, run.webQueue.size()), shown);
    const FileEntry& entry = run.webQueue[k - 1];
    const Result published = PublishEntry(run.placement, entry);
    run.webCounts.Count(published);
    if (!published)
      outcome = run.Fail(RunFailure::kPlacement, published);
    else if (entry.type == "f") {
      run.Index().Placed(WebPathOf(ctx, entry), entry.md5);
      if (run.journal) run.journal->Wrote(WebPathOf(ctx, entry));
    }
  }
  NotePlacementCounts(ctx, "web placement", run.webCounts);
  return outcome;
}

// From here on every change to the installation is written down first, so
// that a failure (or a kill) can undo it.
Result BeginRunJournal(InstallRun& run) {
  if (run.journalBegun) return Result::Ok();
  run.journalBegun = true;
  if (CarriesTestPublisherKey() && GetEnvironmentVariableA(kNoJournalVariable, nullptr, 0) > 0) {
    run.ctx.Report().Note("journal off: benchmark baseline (test build)");
    return Result::Ok();
  }
  if (Result begun = InstallJournal::Begin(run.ctx, run.ownJournal); !begun)
    return run.Fail(RunFailure::kPlacement, begun);
  run.journal = run.ownJournal.get();
  run.placement.journal = run.journal;
  if (CarriesTestPublisherKey() && GetEnvironmentVariableA(kNoFlushVariable, nullptr, 0) > 0) {
    run.ctx.Report().Note("flushes off: benchmark baseline (test build)");
    run.journal->SkipFlushes();
  }
  return Result::Ok();
}

Result InstallApply(InstallRun& run) {
  if (Result begun = BeginRunJournal(run); !begun) return begun;
  if (Result placed = InstallPass(run); !placed) return placed;
  if (Result removed = RemoveDropped(run); !removed) return removed;
  return WebPass(run);
}

}  // namespace zir
