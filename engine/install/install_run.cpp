// The install run's own services: the settings it was given, the context
// derived from them, the placement index and the journal.
#include "engine/install/install_run.h"

#include <windows.h>

#include "engine/journal/install_journal.h"
#include "files.h"
#include "publisher_key.h"

namespace zir {

// Set only by the install benchmark, for its baseline: the same run without
// a journal (and so without rollback). Only a build for tests (one that
// carries the test publisher key) listens to it: an operator's environment
// can never turn an update's rollback off.
constexpr char kNoJournalVariable[] = "ZIR_BENCH_NO_JOURNAL";
// The same for the flushes before the commit: the baseline of their cost.
constexpr char kNoFlushVariable[] = "ZIR_BENCH_NO_FLUSH";

InstallRun::InstallRun(const InstallSettings& given)
    : settings(given), journalContext_(given), index_(given.digests, given.installFolder) {
  folders.UseListings(&listings);
}

InstallRun::~InstallRun() = default;

InstallContext InstallRun::Context() {
  InstallContext context(settings);
  context.placedIndex = &index_;
  context.knownFolders = &folders;
  context.listings = plannedAhead && acquired ? &sourceListings : &listings;
  context.extracted = &written;
  context.journal = journal_.get();
  return context;
}

InstallContext InstallRun::ContextWhileExtracting() {
  InstallContext context = Context();
  context.listings = nullptr;
  context.owner = nullptr;
  return context;
}

void InstallRun::LoadIndex() {
  if (indexLoaded_) return;
  indexLoaded_ = true;
  const std::string indexPath = settings.installFolder + kPlacementIndexFile;
  if (settings.repair) {
    settings.Report().Note("repair: every installed file is hashed");
    index_.HashEverything();
  } else if (!index_.Load(indexPath) && PathExists(indexPath)) {
    // The same as a repair: nothing vouches for any file.
    settings.Report().Note("placement index damaged, every installed file is hashed: " + indexPath);
    index_.HashEverything();
  }
}

Result InstallRun::BeginJournal() {
  if (journalBegun_) return Result::Ok();
  journalBegun_ = true;
  if (CarriesTestPublisherKey() && GetEnvironmentVariableA(kNoJournalVariable, nullptr, 0) > 0) {
    settings.Report().Note("journal off: benchmark baseline (test build)");
    return Result::Ok();
  }
  if (Result begun = InstallJournal::Begin(journalContext_, journal_); !begun)
    return Fail(RunFailure::kPlacement, begun);
  if (CarriesTestPublisherKey() && GetEnvironmentVariableA(kNoFlushVariable, nullptr, 0) > 0) {
    settings.Report().Note("flushes off: benchmark baseline (test build)");
    journal_->SkipFlushes();
  }
  return Result::Ok();
}

// The commit written, the run's changes stand: the backups go, then the
// journal. Nothing after this is undone.
Result InstallRun::CommitJournal() {
  if (!journal_) return Result::Ok();
  if (Result committed = journal_->Commit(); !committed) return committed;
  journal_.reset();
  return Result::Ok();
}

bool InstallRun::RollBack(UndoOutcome& undone) {
  if (!journal_) return false;
  undone = journal_->RollBack();
  journal_.reset();
  return true;
}

void InstallRun::DropJournal() { journal_.reset(); }

Result InstallRun::Fail(RunFailure why, const Result& reason) {
  failure = why;
  return reason;
}

Result InstallRun::Stopped() {
  stopped = true;
  return Result::Fail("install stopped by closing");
}

}  // namespace zir
