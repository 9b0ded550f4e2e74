// The install journal: every change a run makes to the installation, written
// down (and flushed to disk) before the change is made, with what undoes it.
// A run that fails, or is stopped, after its first change undoes the journal
// last record first; a run that completes commits it (the backups it kept go,
// then the journal). A journal found at start belongs to a run that was
// killed: RecoverInstallation finishes it one way or the other.
//
// The journal is a hidden file in the installation folder (kJournalFile).
// Its records are relative to that folder (journal_records.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/install/install_context.h"
#include "formats/journal_records.h"
#include "handles.h"
#include "result.h"

namespace zir {

inline constexpr char kJournalFile[] = "install.journal";
// Where a journal that does not read as one is set aside (never acted on).
inline constexpr char kSetAsideSuffix[] = ".unreadable";
// Where a journal that is not this user's own run's is set aside: its run
// id is not on record for the folder (journal_owner.h), or the folder or the
// journal fails the installation folder's checks (a reparse point on the
// path, another account's).
inline constexpr char kForeignSuffix[] = ".foreign";

// What an undo did.
struct UndoOutcome {
  int32_t restored = 0;                // backups put back (and the uninstall entry)
  int32_t removed = 0;                 // files and folders the run had created, removed
  std::vector<std::string> restarted;  // programs the run had ended, started again
  std::vector<Result> failed;          // the undo steps that failed, each named

  // "rolled back: N restored, N removed"
  std::string Summary() const;
};

class JournalFlusher;

class InstallJournal {
 public:
  // Starts the journal of a run in context.installFolder (which exists).
  // A journal an earlier run left there is dealt with first
  // (RecoverInstallation); one that cannot be refuses the run.
  static Result Begin(const InstallContext& context, std::unique_ptr<InstallJournal>& journal);
  ~InstallJournal();
  InstallJournal(const InstallJournal&) = delete;
  InstallJournal& operator=(const InstallJournal&) = delete;

  // The file at `path` is about to be written anew: one that is there steps
  // aside to a backup (a ".bak" beside it, kept until commit); a missing one
  // is written down as created. A folder standing there is left alone (the
  // write then fails on it).
  Result MakeWay(const std::string& path);
  // The file at `path` is about to be changed in place: a copy of it is
  // kept as its backup (a missing one is written down as created).
  Result KeepCopy(const std::string& path);
  // Renames `path` (a file or a folder) to `backup`, which must be free.
  Result MoveAside(const std::string& path, const std::string& backup);
  // `path` does not exist and is about to be made by someone else (the
  // archiver): written down as created.
  Result WillCreate(const std::string& path, bool folder);
  // Makes the folder and its missing parents, each new one written down.
  Result EnsureFolder(const std::string& folder);
  // The programs (full paths) are about to be ended; the ones inside the
  // installation are started again by an undo.
  Result WillEnd(const std::vector<std::string>& programs);
  // The desktop shortcut `linkPath` (context.desktopFolder + its name) is
  // about to be written: a copy of one that is there is kept.
  Result KeepShortcut(const std::string& linkPath);
  // The shortcuts kept by KeepShortcut have been written: what they now
  // hold is written down, so an undo puts a shortcut back only while it is
  // still this run's (never over one a later run wrote).
  Result ShortcutsWritten();
  // The uninstall entry is about to be written with `willWrite`
  // (UninstallEntryValues): its values now and those are kept, so an undo
  // restores the entry only while it is still this run's.
  Result KeepUninstallEntry(const std::vector<std::string>& willWrite);

  // The file at `path` has been written by the run, and is not written
  // again; every file below `folder` has been (a nested archive unpacked
  // there). Their data is flushed to disk before the commit is written
  // down: a file's flush begins at once, on threads of the journal's own,
  // so the waits on the disk overlap the rest of the run. `held`: a handle
  // of the file open for writing that the writer kept, flushed through and
  // closed (the file is not opened again).
  void Wrote(const std::string& path, UniqueHandle held = UniqueHandle());
  void WroteTree(const std::string& folder);
  // The benchmark's baseline: the commit flushes nothing (a test build
  // only; install_apply.cpp).
  void SkipFlushes() { flushWritten_ = false; }

  // The run's changes become the installation: every file the run wrote is
  // flushed to disk (a power cut after the commit must find them whole, not
  // zero-filled under their sizes), the commit is written down, then the
  // backups are removed (one that cannot be is named in the log) and the
  // journal goes.
  Result Commit();
  // Undoes every change written down, last first, then starts the ended
  // programs again. The journal goes unless an undo step failed (the next
  // start tries again).
  UndoOutcome RollBack();

 private:
  InstallJournal(const InstallContext& context, UniqueHandle file, std::string runId);
  Result Append(const JournalRecord& record);
  Result FlushWritten();
  bool Relative(const std::string& path, std::string& relative) const;
  bool InNewFolder(const std::string& relative) const;
  std::string FreeBackupName(const std::string& path) const;
  // A whole, flushed copy of `source` under a free backup name of `beside`.
  Result KeepCopyAs(const std::string& source, const std::string& beside, std::string& backup);

  const InstallContext& context_;
  std::string root_;  // the installation folder, with its backslash
  std::string runId_;
  UniqueHandle file_;
  std::mutex mutex_;
  std::vector<JournalRecord> records_;
  std::set<std::string> newFolders_;   // lower-cased relative paths the run made
  std::set<std::string> knownFolders_; // lower-cased full paths known to exist
  std::set<std::string> ended_;        // lower-cased relative programs written down
  std::unique_ptr<JournalFlusher> flusher_;  // the files the run wrote, being flushed
  std::vector<std::string> writtenTrees_;
  bool flushWritten_ = true;
};

// A journal in context.installFolder left by a run that did not end: rolled
// back, or, when its commit had begun, committed; one that does not read, or
// that is not this user's own run's, is set aside and acts on nothing (the
// run goes on). Each outcome is a note on the reporter. Ok
// when no journal is left; otherwise the undo step that failed.
Result RecoverInstallation(const InstallContext& context);

}  // namespace zir
