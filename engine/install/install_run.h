// One install run's state and its phases. RunInstall (install_driver.cpp)
// owns an InstallRun and hands it to each phase in turn; a phase reads what
// the phases before it left and leaves its own part. A phase that fails
// returns the reason and sets `failure`; the driver's one exit then reports
// it (and undoes what the run changed in the installation).
//
// Phases, in order:
//   FetchList  the package list, checked                      -> list
//   Acquire    the changed files from the per-file store, or the volumes in
//              the cache, extracted to temp\ (nothing of the installation
//              changes but temp\). When the file index gives the manifest
//              before the volumes, the run is planned first and the install
//              pass places entries while the package is extracting.
//   Plan       the manifest read, the queues built, ordered   -> queues
//   Apply      the install pass and the web pass: the first phase that
//              changes the installation's files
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
#include "formats/file_index.h"
#include "result.h"

namespace zir {

class InstallJournal;

struct InstallRun {
  explicit InstallRun(const InstallContext& context);
  ~InstallRun();
  InstallRun(const InstallRun&) = delete;
  InstallRun& operator=(const InstallRun&) = delete;

  const InstallContext& ctx;
  // ctx with this run's placement services filled in (the index, the known
  // folders): what the placement calls are given.
  InstallContext placement;

  PackageList list;                        // FetchList
  std::string manifestText;                // Plan: the package's manifest, as extracted
  // The store route of Acquire decided the queues already (with the plan's
  // own reader, against the same installation): Plan keeps them.
  bool planned = false;
  // The manifest came with the file index, before the volumes: Plan ran
  // (free-space check included) before the extraction, and the install pass
  // began while it was extracting.
  bool plannedAhead = false;
  size_t placedAhead = 0;                  // entries placed then (no longer in installQueue)
  std::vector<FileEntry> installQueue;     // Plan
  std::vector<FileEntry> webQueue;         // Plan
  PlacementCounts installCounts;           // Plan (unchanged), Apply (placed, failed)
  PlacementCounts webCounts;
  PlacementIndex ownIndex;                 // used unless the context brings one
  bool indexLoaded = false;                // LoadPlacementIndex ran
  KnownFolders folders;
  FolderListings listings;                 // the installation as Plan sees it
  WrittenFiles written;                    // Acquire: what the extraction wrote
  // The extracted package as listed once its extraction ended (listings
  // taken before it began do not show it).
  FolderListings sourceListings;
  // BeginRunJournal ran (before the extraction when planned ahead, else at
  // Apply); a benchmark's run without a journal leaves `journal` null.
  bool journalBegun = false;
  // Non-null once Apply began changing the installation, until Commit has
  // made the changes the installation's.
  InstallJournal* journal = nullptr;
  std::unique_ptr<InstallJournal> ownJournal;

  RunFailure failure = RunFailure::kPlacement;  // why the run failed, when it did
  bool stopped = false;                         // closing ended the run (no failure is shown)

  // The index the run consults and updates.
  PlacementIndex& Index() { return *placement.placedIndex; }
  // Records why the run fails and gives the reason back.
  Result Fail(RunFailure why, const Result& reason);
  // The run gives way to the window closing.
  Result Stopped();
};

// What the last complete run placed, read once for the run (install_plan.cpp):
// the installed files it vouches for are not read again. Not in a repair, nor
// when it is damaged: then every installed file is hashed.
void LoadPlacementIndex(InstallRun& run);

// Plan ahead of the extraction: the queues from `manifestText` (the file
// index's), the room checked with the index's sizes for both the extraction
// and the placement (install_plan.cpp).
Result PlanAhead(InstallRun& run, const FileIndex& index, std::string manifestText);
// Begins the run's journal, once (install_apply.cpp).
Result BeginRunJournal(InstallRun& run);
// One install-pass entry done (install_apply.cpp): counted, and indexed when
// placed. False when the pass is to stop: `failure` then holds a failed
// placement's reason (ok when closing stopped it).
bool EntryPlaced(InstallRun& run, const FileEntry& entry, const Result& result, Result& failure);

Result InstallFetchList(InstallRun& run);  // install_fetch_list.cpp
Result InstallAcquire(InstallRun& run);    // install_acquire.cpp
Result InstallPlan(InstallRun& run);       // install_plan.cpp
Result InstallApply(InstallRun& run);      // install_apply.cpp
Result InstallCommit(InstallRun& run);     // install_commit.cpp
Result InstallFinish(InstallRun& run);     // install_finish.cpp

}  // namespace zir
