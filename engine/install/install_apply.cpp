// Install phase 4: the install pass puts the package's files into the
// installation, the web pass publishes the web service's files.
#include <windows.h>

#include "engine/install/install_run.h"
#include "engine/journal/install_journal.h"
#include "engine/placement/removed_files.h"
#include "files.h"
#include "install_names.h"

namespace zir {

static float PassFraction(size_t k, size_t n);
static void ShowPassProgress(Reporter& reporter, float fraction, float& shown);
static PlacementCounts Together(const PlacementCounts& planned, const PlacementCounts& done);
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

// The plan's count (the entries left unchanged) beside the pass's.
static PlacementCounts Together(const PlacementCounts& planned, const PlacementCounts& done) {
  PlacementCounts counts;
  counts.placed = planned.placed + done.placed;
  counts.unchanged = planned.unchanged + done.unchanged;
  counts.failed = planned.failed + done.failed;
  return counts;
}

bool EntryPlaced(InstallRun& run, const FileEntry& entry, const Result& result, Result& failure) {
  run.installed.Count(result);
  if (!result) {
    failure = result;
    return false;
  }
  if (run.settings.Closing()) return false;
  if (entry.type == "f") {
    // The placement told the journal of the file it wrote (PlaceEntry).
    run.Index().Placed(entry.target, entry.md5);
    if (run.Journal() && !entry.zip.empty()) run.Journal()->WroteTree(entry.zipFolder + BaseNameOf(entry));
  }
  return true;
}

// What the extraction left to place (all of it, unless entries were placed
// while it ran: the bar then starts where they left it).
static Result InstallPass(InstallRun& run) {
  const InstallContext context = run.Context();
  Reporter& report = context.Report();
  report.Phase(RunPhase::kPlacing);
  const size_t total = run.plan.installQueue.size();
  float shown = total ? PassFraction(run.placedAheadCount, total) : 0;
  report.Progress(shown);
  if (context.Closing()) return run.Stopped();
  size_t done = run.placedAheadCount;
  Result placeFailure;
  const bool placedAll = PlaceQueue(
      context, run.plan.installQueue, context.placementJobs,
      [&](const FileEntry& entry, const Result& result) {
        if (!EntryPlaced(run, entry, result, placeFailure)) return false;
        ShowPassProgress(report, PassFraction(++done, total), shown);
        return true;
      },
      &run.placedAhead);
  NotePlacementCounts(context, "placement", Together(run.plan.installCounts, run.installed));
  if (!placeFailure) return run.Fail(RunFailure::kPlacement, placeFailure);
  if (!placedAll) return run.Stopped();
  return Result::Ok();
}

// What the installed release placed and this one no longer lists goes, once
// the new files are in (the installation's manifest is still the installed
// release's until Commit writes this one's).
static Result RemoveDropped(InstallRun& run) {
  const InstallContext context = run.Context();
  if (context.Closing()) return run.Stopped();
  RemovalCounts counts;
  const std::string installed = ReadWholeFile(context.installFolder + names::kManifest);
  if (Result removed = RemoveDroppedFiles(context, installed, run.plan.manifestText, counts); !removed)
    return run.Fail(RunFailure::kPlacement, removed);
  return Result::Ok();
}

static Result WebPass(InstallRun& run) {
  const InstallContext context = run.Context();
  const std::vector<FileEntry>& queue = run.plan.webQueue;
  Reporter& report = context.Report();
  report.Phase(RunPhase::kPublishing);
  report.Progress(0);
  float shown = 0;
  Result outcome;
  for (size_t k = 1; k <= queue.size() && outcome; ++k) {
    if (context.Closing()) {
      outcome = run.Stopped();
      break;
    }
    ShowPassProgress(report, PassFraction(k, queue.size()), shown);
    const FileEntry& entry = queue[k - 1];
    const Result published = PublishEntry(context, entry);
    run.published.Count(published);
    if (!published)
      outcome = run.Fail(RunFailure::kPlacement, published);
    else if (entry.type == "f") {
      const std::string webPath = WebPathOf(context, entry);
      run.Index().Placed(webPath, entry.md5);
      if (run.Journal()) run.Journal()->Wrote(webPath);
    }
  }
  NotePlacementCounts(context, "web placement", Together(run.plan.webCounts, run.published));
  return outcome;
}

Result InstallApply(InstallRun& run) {
  if (Result begun = run.BeginJournal(); !begun) return begun;
  if (Result placed = InstallPass(run); !placed) return placed;
  if (Result removed = RemoveDropped(run); !removed) return removed;
  return WebPass(run);
}

}  // namespace zir
