// One install run's state and its phases. RunInstall (install_driver.cpp)
// owns an InstallRun and hands it to each phase in turn; a phase reads what
// the phases before it left and writes its own part, and each field below
// names the one function that writes it. A phase that fails returns the
// reason and sets `failure`; the driver's one exit then reports it (and
// undoes what the run changed in the installation).
//
// Phases, in order:
//   FetchList  the package list, checked                        -> list
//   Plan       the release's manifest, when the list names a file index,
//              read against the installation before anything is acquired
//              (the queues, the room they need), and the route chosen:
//              the per-file store, the volumes streamed into the archiver,
//              or the volumes downloaded then extracted       -> plan, route
//   Acquire    the route taken: what the plan needs in temp\ (nothing of
//              the installation changes but temp\, except that a run
//              planned ahead places entries as soon as the archiver has
//              written their files)
//   Plan       (a run not planned ahead: an older server's package) the
//              extracted package's manifest, the same way
//   Apply      the install pass and the web pass
//   Commit     registration, client configuration, the index: the run's
//              changes become the installation
//   Finish     the platform started, the folder shown, the countdown
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/download/package_download.h"
#include "engine/extract/archive_extract.h"
#include "engine/install/install_context.h"
#include "engine/install/reporter.h"
#include "engine/placement/file_placement.h"
#include "engine/placement/folder_listing.h"
#include "engine/placement/placement_index.h"
#include "engine/placement/placement_run.h"
#include "engine/store/file_store.h"
#include "formats/file_index.h"
#include "result.h"

namespace zir {

class InstallJournal;
struct UndoOutcome;

// How the run acquires the package (ChooseRoute, install_plan.cpp).
enum class InstallRoute {
  kStore,            // the changed files' objects from the per-file store
  kStreamedVolumes,  // the volumes handed to the archiver as they arrive
  kVolumes,          // the volumes downloaded, then extracted
};

class InstallRun {
 public:
  explicit InstallRun(const InstallSettings& given);
  ~InstallRun();
  InstallRun(const InstallRun&) = delete;
  InstallRun& operator=(const InstallRun&) = delete;

  // What the caller asked for, unchanged for the whole run.
  const InstallSettings settings;

  // The settings with this run's services as they stand now: the index, the
  // folders made, the listings, what the extraction wrote, the journal once
  // begun. Derived from each service's one owner when asked, so nothing is
  // kept in step by hand. After the extraction of a run planned ahead the
  // extracted package's own listings serve (those of the plan were taken
  // before its files came).
  InstallContext Context();
  // The same for the install pass while the package is still extracting:
  // no listings (a folder listed while the archiver writes would miss what
  // comes later) and no owner window (the archiver keeps its settings by
  // owner: a nested archive unpacked now must not replace those of the
  // package's extraction).
  InstallContext ContextWhileExtracting();

  PackageList list;  // InstallFetchList

  // The release known before its volumes (ObtainReleaseAhead; empty when
  // it is not).
  FileIndex release;
  // The plan (MakePlan): the manifest, the two queues as decided against
  // the installation (the programs first), the entries left unchanged.
  // Commit drops the queues once they are placed.
  PlacementPlan plan;
  bool plannedAhead = false;  // the plan came before the acquisition
  InstallRoute route = InstallRoute::kVolumes;  // ChooseRoute, ChooseVolumeRoute
  StorePlan storeFetch;                          // StoreServes: the objects of the store route

  // Acquire: the extraction's record, the install-queue entries the feed
  // placed while it ran (by position), and the end of the acquisition.
  WrittenFiles written;
  std::vector<bool> placedAhead;
  size_t placedAheadCount = 0;
  bool acquired = false;

  // Apply (EntryPlaced, the web pass): the entries placed and failed.
  PlacementCounts installed;
  PlacementCounts published;

  KnownFolders folders;
  FolderListings listings;        // the installation as the plan sees it
  FolderListings sourceListings;  // the extracted package, listed once it is complete

  RunFailure failure = RunFailure::kPlacement;  // why the run failed, when it did
  bool stopped = false;                         // closing ended the run (no failure is shown)

  // The index the run consults and updates.
  PlacementIndex& Index() { return index_; }
  // What the last complete run placed, read once for the run: the installed
  // files it vouches for are not read again. Not in a repair, nor when it is
  // damaged: then every installed file is hashed.
  void LoadIndex();

  // The journal: begun once (from here on every change to the installation
  // is written down first), committed, rolled back or dropped by the run
  // alone. Null before it begins and after it ends, and in a benchmark's
  // run without one.
  InstallJournal* Journal() const { return journal_.get(); }
  Result BeginJournal();
  Result CommitJournal();
  // Undoes every change the journal holds; false when there was none.
  bool RollBack(UndoOutcome& undone);
  // The journal goes with the folder it lies in (a first installation that
  // never got its package).
  void DropJournal();

  // Records why the run fails and gives the reason back.
  Result Fail(RunFailure why, const Result& reason);
  // The run gives way to the window closing.
  Result Stopped();

 private:
  // The settings alone, for the journal, which keeps it for its life: it
  // needs none of the run's services.
  const InstallContext journalContext_;
  PlacementIndex index_;
  bool indexLoaded_ = false;
  bool journalBegun_ = false;
  std::unique_ptr<InstallJournal> journal_;
};

// One install-pass entry done (install_apply.cpp): counted, and indexed when
// placed. False when the pass is to stop: `failure` then holds a failed
// placement's reason (ok when closing stopped it).
bool EntryPlaced(InstallRun& run, const FileEntry& entry, const Result& result, Result& failure);

Result InstallFetchList(InstallRun& run);        // install_fetch_list.cpp
Result InstallPlan(InstallRun& run);             // install_plan.cpp: ahead, and the route
Result InstallAcquire(InstallRun& run);          // install_acquire.cpp
// The store failed after the plan chose it: the volumes serve the same plan
// (install_plan.cpp). The store saves bytes, it never fails a run.
Result InstallPlanVolumes(InstallRun& run);
Result InstallPlanExtracted(InstallRun& run);    // install_plan.cpp: after the extraction
Result InstallApply(InstallRun& run);            // install_apply.cpp
Result InstallCommit(InstallRun& run);           // install_commit.cpp
Result InstallFinish(InstallRun& run);           // install_finish.cpp

}  // namespace zir
