// The install journal over the ANSI file calls. Every record is on disk
// (FlushFileBuffers) before the change it describes is made, so a run killed
// at any point leaves a journal that names every change it made, and maybe
// one more it had not made yet: each undo step therefore looks before it
// acts (a backup that is not there was never made; a created file that is
// not there was never written).
#include "engine/journal/install_journal.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "engine/journal/journal_owner.h"
#include "engine/register/folder_security.h"
#include "engine/register/registration.h"
#include "engine/system/process_utils.h"
#include "files.h"
#include "install_names.h"
#include "text.h"

namespace zir {

// An undo step that fails is tried again like a placement: a scanner or a
// program still closing can hold a file for a moment.
constexpr int kUndoAttempts = names::kAttempts;
constexpr DWORD kUndoRetryWaitMs = names::kRetryWaitMs;
// Backup names tried beside a file: "<file>.bak", then "<file>.1.bak", ...
constexpr int kBackupNames = 100;
// A journal is read whole; one larger than this is no run's of ours (a run
// writes a record of about a hundred bytes per change).
constexpr DWORD kMostJournalBytes = 64u << 20;
// Files flushed at once before the commit: each flush waits on the disk
// (under Wine on an fsync), and a few overlap well.
constexpr int32_t kFlushJobs = 4;
// Placed files waiting for their flush with their handle still open: each
// holds a handle (and under Wine a descriptor) until it is flushed.
constexpr size_t kMostHeldFlushes = 256;
// The folder and the journal are opened as themselves to be checked.
constexpr DWORD kLookAccess = READ_CONTROL | FILE_READ_ATTRIBUTES;
constexpr DWORD kLookShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

static std::string JournalPath(const InstallContext& context);
static Result Retried(const std::function<Result()>& step);
static bool IsFolder(const std::string& path);
static Result RemovePath(const std::string& path);
static Result PutBack(const std::string& backup, const std::string& target, bool allowCopy);
static bool KnownShortcutName(const std::string& name);
static Result CheckedPath(const InstallContext& context, const std::string& relative, std::string& path);
static Result Guard(const InstallContext& context, const std::string& path, HeldPath& held);
static std::string FileIdOf(const std::string& path);
static bool MayStart(const std::vector<JournalRecord>& records, const JournalRecord& ended, bool committed,
                     const std::string& program);
static Result ReadOwnJournal(const InstallContext& context, std::string& text, bool& foreign);
static Result SetAside(const InstallContext& context, const char* suffix, const std::string& why);
static Result UndoEntry(const InstallContext& context, const JournalRecord& entry, UndoOutcome& outcome);
static Result UndoShortcut(const InstallContext& context, const std::vector<JournalRecord>& records,
                           const JournalRecord& shortcut, UndoOutcome& outcome);
static UndoOutcome Undo(const InstallContext& context, const std::vector<JournalRecord>& records);
static void RestartEnded(const InstallContext& context, const std::vector<JournalRecord>& records, bool committed,
                         std::vector<std::string>& restarted);
static void RemoveBackups(const InstallContext& context, const std::vector<JournalRecord>& records);
static Result WriteFlushed(HANDLE file, const std::string& bytes, const std::string& path);
static void FilesBelow(const std::string& folder, std::vector<std::string>& files);

// Flushes the files handed to it on a few threads while the run goes on;
// Finish waits for the last and gives the first failure. The threads follow
// the work: one more only while the queue is longer than the threads under
// way can take in turn, and a thread with nothing to do for a while ends
// (on a slow line files come one by one and each live thread costs its
// stack, about a megabyte under Wine).
class JournalFlusher {
 public:
  ~JournalFlusher() { Finish(); }
  void Add(std::string path, UniqueHandle held);
  Result Finish();

 private:
  struct Written {
    std::string path;
    UniqueHandle held;  // open for writing, or none: opened by path
  };
  void Work();
  static Result Flush(const Written& file);
  // Both with mutex_ held.
  void StartWorkers(size_t wanted);
  void JoinEnded();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Written> queue_;
  size_t heldCount_ = 0;  // queued files with a handle held
  bool finishing_ = false;
  size_t live_ = 0;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;
  Result failed_;
};

// A flush thread waits this long for the next file before it ends.
constexpr int32_t kFlusherIdleMs = 100;
// Files queued per live flush thread before another one starts.
constexpr size_t kQueuedPerFlusher = 2;

Result JournalFlusher::Flush(const Written& file) {
  if (!file.held.valid()) return FlushFileToDisk(file.path);
  if (!FlushFileBuffers(file.held.get())) return Result::FailWithLastError("flush", file.path);
  return Result::Ok();
}

void JournalFlusher::Add(std::string path, UniqueHandle held) {
  Written file{std::move(path), std::move(held)};
  std::unique_lock<std::mutex> lock(mutex_);
  // Flushes that fall behind hold no more handles than this: the writer's
  // thread then flushes its file itself, and waits as the disk does.
  if (file.held.valid() && heldCount_ >= kMostHeldFlushes) {
    lock.unlock();
    Result flushed = Flush(file);
    file.held.reset();
    lock.lock();
    if (!flushed && failed_) failed_ = flushed;
    return;
  }
  heldCount_ += file.held.valid() ? 1 : 0;
  queue_.push_back(std::move(file));
  JoinEnded();
  if (live_ == 0 || queue_.size() > live_ * kQueuedPerFlusher) StartWorkers(live_ + 1);
  ready_.notify_one();
}

void JournalFlusher::StartWorkers(size_t wanted) {
  wanted = std::min({wanted, static_cast<size_t>(kFlushJobs), queue_.size()});
  for (; live_ < wanted; ++live_) threads_.emplace_back([this] { Work(); });
}

// A thread that ended has let go of the lock for good: joining it here waits
// only for its return.
void JournalFlusher::JoinEnded() {
  for (const std::thread::id& id : ended_) {
    for (size_t i = 0; i < threads_.size(); ++i) {
      if (threads_[i].get_id() != id) continue;
      threads_[i].join();
      threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  ended_.clear();
}

void JournalFlusher::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Woken with nothing queued (the finish), or idle too long: this thread ends.
    ready_.wait_for(lock, std::chrono::milliseconds(kFlusherIdleMs), [this] { return finishing_ || !queue_.empty(); });
    if (queue_.empty()) break;
    Written file = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Result flushed = Flush(file);
    const bool held = file.held.valid();
    file.held.reset();
    lock.lock();
    heldCount_ -= held ? 1 : 0;
    if (!flushed && failed_) failed_ = flushed;
  }
  --live_;
  ended_.push_back(std::this_thread::get_id());
}

Result JournalFlusher::Finish() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
    // What is still queued is flushed on as many threads as it takes.
    StartWorkers(queue_.size());
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (std::thread& thread : threads) thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  ended_.clear();
  finishing_ = false;
  return failed_;
}

static std::string JournalPath(const InstallContext& context) { return context.installFolder + kJournalFile; }

// Undo runs to its end even while the window closes: a closing pause would
// end at once, so these waits are plain.
static Result Retried(const std::function<Result()>& step) {
  Result done;
  for (int attempt = 1; attempt <= kUndoAttempts; ++attempt) {
    done = step();
    if (done || attempt == kUndoAttempts) break;
    Sleep(kUndoRetryWaitMs);
  }
  return done;
}

static bool IsFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

static Result RemovePath(const std::string& path) {
  if (IsFolder(path)) {
    if (RemoveFolderTree(path)) return Result::Ok();
    return Result::FailWithLastError("remove folder", path);
  }
  // A read-only file (the archiver keeps the attributes it unpacks) is
  // removed all the same.
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (DeleteFileA(path.c_str()) || !PathExists(path)) return Result::Ok();
  return Result::FailWithLastError("remove", path);
}

// The backup takes the target's place again; whatever the run put there
// goes. `allowCopy`: the backup may lie on another volume (a shortcut).
static Result PutBack(const std::string& backup, const std::string& target, bool allowCopy) {
  if (IsFolder(backup) || IsFolder(target)) {
    if (PathExists(target))
      if (Result removed = RemovePath(target); !removed) return removed;
    if (MoveFileA(backup.c_str(), target.c_str())) return Result::Ok();
    return Result::FailWithLastError("put back " + backup + " as", target);
  }
  DWORD flags = MOVEFILE_REPLACE_EXISTING | (allowCopy ? MOVEFILE_COPY_ALLOWED : 0);
  SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (MoveFileExA(backup.c_str(), target.c_str(), flags)) return Result::Ok();
  return Result::FailWithLastError("put back " + backup + " as", target);
}

static bool KnownShortcutName(const std::string& name) {
  const std::string lower = LowerAscii(name);
  return lower == LowerAscii(Utf8ToLocal(names::kServerShortcutUtf8)) ||
         lower == LowerAscii(Utf8ToLocal(names::kConsoleShortcutUtf8));
}

// A path of the journal joined to the installation, as strictly as a path
// from the download server.
static Result CheckedPath(const InstallContext& context, const std::string& relative, std::string& path) {
  if (Result contained = CheckContainedPath(context.installFolder, relative); !contained) return contained;
  path = context.installFolder + relative;
  return Result::Ok();
}

// Every folder from the installation's own down to the one holding `path`
// is held as itself while an undo step acts on it by name: the step never
// reaches through a link (a reparse point on the way, or at `path` itself,
// refuses the step; nothing behind it is touched).
static Result Guard(const InstallContext& context, const std::string& path, HeldPath& held) {
  if (Result holding = held.Hold(context.installFolder, path); !holding)
    return Result::Fail("refused (" + holding.what() + ")", holding.path());
  return Result::Ok();
}

// The file's identity, read without following a link; empty when it
// cannot be opened.
static std::string FileIdOf(const std::string& path) {
  UniqueHandle file(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) return std::string();
  return FileIdText(info.dwVolumeSerialNumber,
                    (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

// The entry goes back to what it was only while every value is still what
// this run wrote (or had not yet replaced): an uninstall or an install done
// since is never undone by a journal retried later.
static Result UndoEntry(const InstallContext& context, const JournalRecord& entry, UndoOutcome& outcome) {
  const std::vector<std::string>& f = entry.fields;
  const bool existed = f[0] == "+";
  const size_t n = std::stoul(f[1]);
  const std::vector<std::string> before(f.begin() + 2, f.begin() + 2 + (existed ? n : 0));
  const std::vector<std::string> written(f.end() - static_cast<std::ptrdiff_t>(n), f.end());
  std::vector<std::string> now;
  if (!ReadUninstallEntry(now)) {
    if (existed) context.Report().Note("uninstall entry removed since the run: left as it is");
    return Result::Ok();
  }
  bool ours = now.size() == n, untouched = existed && now == before;
  for (size_t i = 0; ours && i < n; ++i) ours = now[i] == written[i] || (existed && now[i] == before[i]);
  if (untouched) return Result::Ok();
  if (!ours) {
    context.Report().Note("uninstall entry changed since the run: left as it is");
    return Result::Ok();
  }
  Result step = Retried([&] { return RestoreUninstallEntry(before); });
  if (step) ++outcome.restored;
  return step;
}

// A desktop shortcut goes back only while it holds what this run wrote.
static Result UndoShortcut(const InstallContext& context, const std::vector<JournalRecord>& records,
                           const JournalRecord& shortcut, UndoOutcome& outcome) {
  const std::vector<std::string>& f = shortcut.fields;
  if (!KnownShortcutName(f[0]) || context.desktopFolder.empty())
    return Result::Fail("a shortcut the installer does not make", f[0]);
  const std::string link = context.desktopFolder + f[0];
  if (!PathExists(link) && f[1].empty()) return Result::Ok();
  std::string written;
  for (const JournalRecord& r : records)
    if (r.kind == JournalKind::kShortcutWritten && r.fields[0] == f[0]) written = r.fields[1];
  if (!PathExists(link) || written.empty() || ContentCheck(ReadWholeFile(link)) != written) {
    // Not written by this run (it stopped before), or written over since.
    if (PathExists(link) && !written.empty())
      context.Report().Note("shortcut changed since the run: left as it is: " + link);
    return Result::Ok();
  }
  if (f[1].empty()) {
    Result step = Retried([&] { return RemovePath(link); });
    if (step) ++outcome.removed;
    return step;
  }
  std::string backup;
  HeldPath held;
  if (Result checked = CheckedPath(context, f[1], backup); !checked) return checked;
  if (Result guarded = Guard(context, backup, held); !guarded) return guarded;
  if (!PathExists(backup)) return Result::Ok();
  Result step = Retried([&] { return PutBack(backup, link, true); });
  if (step) ++outcome.restored;
  return step;
}

static UndoOutcome Undo(const InstallContext& context, const std::vector<JournalRecord>& records) {
  UndoOutcome outcome;
  for (auto r = records.rbegin(); r != records.rend(); ++r) {
    const std::vector<std::string>& f = r->fields;
    std::string path, backup;
    HeldPath heldPath, heldBackup;
    Result step;
    switch (r->kind) {
      case JournalKind::kBackup:
        if (!(step = CheckedPath(context, f[0], path)) || !(step = CheckedPath(context, f[1], backup))) break;
        if (!(step = Guard(context, path, heldPath)) || !(step = Guard(context, backup, heldBackup))) break;
        if (!PathExists(backup)) break;  // never made, or already put back
        step = Retried([&] { return PutBack(backup, path, false); });
        if (step) ++outcome.restored;
        break;
      case JournalKind::kNewFile:
      case JournalKind::kNewFolder:
        if (!(step = CheckedPath(context, f[0], path)) || !(step = Guard(context, path, heldPath)) || !PathExists(path))
          break;
        step = Retried([&] { return RemovePath(path); });
        if (step) ++outcome.removed;
        break;
      case JournalKind::kEntry:
        step = UndoEntry(context, *r, outcome);
        break;
      case JournalKind::kShortcut:
        step = UndoShortcut(context, records, *r, outcome);
        break;
      case JournalKind::kShortcutWritten:
      case JournalKind::kRun:
      case JournalKind::kEnded:
      case JournalKind::kCommit:
        break;
    }
    if (!step) outcome.failed.push_back(step);
  }
  RestartEnded(context, records, false, outcome.restarted);
  return outcome;
}

// Only a program this run ended starts again, and only from the file it
// ran from: after an undo that file is back (its identity as written
// down); after a commit the run's own new file stands at the program's path
// (written down by a backup or new-file record of the same path).
static bool MayStart(const std::vector<JournalRecord>& records, const JournalRecord& ended, bool committed,
                     const std::string& program) {
  const std::string id = FileIdOf(program);
  if (id.empty()) return false;
  if (id == ended.fields[1]) return true;
  if (!committed) return false;
  const std::string lower = LowerAscii(ended.fields[0]);
  for (const JournalRecord& r : records)
    if ((r.kind == JournalKind::kBackup || r.kind == JournalKind::kNewFile) && LowerAscii(r.fields[0]) == lower)
      return true;
  return false;
}

// The programs the run ended run again from their own folder, once their
// files are back; one that already runs (or whose file is gone) is left.
static void RestartEnded(const InstallContext& context, const std::vector<JournalRecord>& records, bool committed,
                         std::vector<std::string>& restarted) {
  for (const JournalRecord& r : records) {
    std::string program;
    if (r.kind != JournalKind::kEnded || !CheckedPath(context, r.fields[0], program) || !PathExists(program)) continue;
    HeldPath held;
    if (Result guarded = Guard(context, program, held); !guarded) {
      context.Report().Note("not started again: " + guarded.Describe());
      continue;
    }
    if (!MayStart(records, r, committed, program)) {
      context.Report().Note("not started again (not the file it ran from): " + program);
      continue;
    }
    if (FindProcess(FileNameOf(program), ParentFolder(program), context.processId) > 0) continue;
    if (StartProcess(program, "\"" + program + "\"", SW_SHOWNORMAL, false, ParentFolder(program)) > 0)
      restarted.push_back(program);
    else
      context.Report().Note(Result::FailWithLastError("start again", program).Describe());
  }
}

// After the commit: the backups are no longer needed. One that cannot go
// (a program still holding it) stays, named, and harms nothing: the next
// run picks another backup name.
static void RemoveBackups(const InstallContext& context, const std::vector<JournalRecord>& records) {
  for (const JournalRecord& r : records) {
    std::string backup;
    if (r.kind == JournalKind::kBackup) {
      if (!CheckedPath(context, r.fields[1], backup)) continue;
    } else if (r.kind == JournalKind::kShortcut && !r.fields[1].empty()) {
      if (!CheckedPath(context, r.fields[1], backup)) continue;
    } else {
      continue;
    }
    HeldPath held;
    if (Result guarded = Guard(context, backup, held); !guarded) {
      context.Report().Note("backup kept: " + guarded.Describe());
      continue;
    }
    if (!PathExists(backup)) continue;
    if (Result removed = RemovePath(backup); !removed) context.Report().Note("backup kept: " + removed.Describe());
  }
}

static Result WriteFlushed(HANDLE file, const std::string& bytes, const std::string& path) {
  DWORD written = 0;
  if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written != bytes.size())
    return Result::FailWithLastError("write the journal", path);
  if (!FlushFileBuffers(file)) return Result::FailWithLastError("flush the journal", path);
  return Result::Ok();
}

// Every file below `folder`, links left out (what they lead to is not the
// run's).
static void FilesBelow(const std::string& folder, std::vector<std::string>& files) {
  const std::string base = EnsureTrailingBackslash(folder);
  WIN32_FIND_DATAA fd{};
  UniqueFind find(FindFirstFileA((base + "*").c_str(), &fd));
  if (!find.valid()) return;
  do {
    const std::string name = fd.cFileName;
    if (name == "." || name == ".." || (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      FilesBelow(base + name, files);
    else
      files.push_back(base + name);
  } while (FindNextFileA(find.get(), &fd));
}

std::string UndoOutcome::Summary() const {
  return "rolled back: " + std::to_string(restored) + " restored, " + std::to_string(removed) + " removed";
}

InstallJournal::InstallJournal(const InstallContext& context, UniqueHandle file, std::string runId)
    : context_(context),
      root_(context.installFolder),
      runId_(std::move(runId)),
      file_(std::move(file)),
      flusher_(std::make_unique<JournalFlusher>()) {}

InstallJournal::~InstallJournal() = default;

Result InstallJournal::Begin(const InstallContext& context, std::unique_ptr<InstallJournal>& journal) {
  journal.reset();
  if (Result recovered = RecoverInstallation(context); !recovered) return recovered;
  const std::string path = JournalPath(context);
  // The run's id is on record under the user's key before the journal
  // exists: a journal whose id is not there is never acted on.
  const std::string runId = NewRunId();
  if (Result recorded = RecordJournalRun(context.installFolder, runId); !recorded) return recorded;
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_HIDDEN, nullptr));
  if (!file.valid()) {
    const Result created = Result::FailWithLastError("create the journal", path);
    ForgetJournalRun(context.installFolder, runId);
    return created;
  }
  const std::string opening = JournalHeader() + EncodeJournalRecord({JournalKind::kRun, {runId}});
  if (Result header = WriteFlushed(file.get(), opening, path); !header) {
    file.reset();
    DeleteFileA(path.c_str());
    ForgetJournalRun(context.installFolder, runId);
    return header;
  }
  journal.reset(new InstallJournal(context, std::move(file), runId));
  return Result::Ok();
}

Result InstallJournal::Append(const JournalRecord& record) {
  if (Result written = WriteFlushed(file_.get(), EncodeJournalRecord(record), JournalPath(context_)); !written)
    return written;
  records_.push_back(record);
  return Result::Ok();
}

bool InstallJournal::Relative(const std::string& path, std::string& relative) const {
  const std::string stripped = StripTrailingBackslash(path);
  if (stripped.size() <= root_.size() || LowerAscii(stripped.substr(0, root_.size())) != LowerAscii(root_))
    return false;
  relative = stripped.substr(root_.size());
  return IsContainedRelativePath(relative);
}

// Whatever lies in a folder the run made goes with that folder: it needs no
// record of its own (a first install writes a handful of records).
bool InstallJournal::InNewFolder(const std::string& relative) const {
  const std::string lower = LowerAscii(relative);
  for (size_t cut = lower.find('\\'); cut != std::string::npos; cut = lower.find('\\', cut + 1))
    if (newFolders_.count(lower.substr(0, cut))) return true;
  return false;
}

std::string InstallJournal::FreeBackupName(const std::string& path) const {
  std::string candidate = path + names::kBackupSuffix;
  for (int n = 1; n < kBackupNames && PathExists(candidate); ++n)
    candidate = path + "." + std::to_string(n) + names::kBackupSuffix;
  return PathExists(candidate) ? std::string() : candidate;
}

Result InstallJournal::MakeWay(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string relative;
  if (!Relative(path, relative)) return Result::Fail("change outside the installation refused", path);
  if (InNewFolder(relative)) return Result::Ok();
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      return Result::Fail("look at", path).Win32(error);
    return Append({JournalKind::kNewFile, {relative}});
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Result::Ok();
  const std::string backup = FreeBackupName(path);
  std::string backupRelative;
  if (backup.empty() || !Relative(backup, backupRelative)) return Result::Fail("no free backup name for", path);
  if (Result noted = Append({JournalKind::kBackup, {relative, backupRelative}}); !noted) return noted;
  if (MoveFileA(path.c_str(), backup.c_str())) return Result::Ok();
  return Result::FailWithLastError("move aside", path);
}

// The copy is whole and on disk before the record names it: a record never
// points at a half-made backup.
Result InstallJournal::KeepCopyAs(const std::string& source, const std::string& beside, std::string& backup) {
  backup = FreeBackupName(beside);
  if (backup.empty()) return Result::Fail("no free backup name for", beside);
  if (!CopyFileA(source.c_str(), backup.c_str(), TRUE))
    return Result::FailWithLastError("keep a copy of " + source + " as", backup);
  UniqueHandle copy(CreateFileA(backup.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  Result flushed = copy.valid() && FlushFileBuffers(copy.get()) ? Result::Ok()
                                                                 : Result::FailWithLastError("flush", backup);
  copy.reset();
  if (!flushed) {
    DeleteFileA(backup.c_str());
    return flushed;
  }
  return Result::Ok();
}

Result InstallJournal::KeepCopy(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string relative, backup, backupRelative;
  if (!Relative(path, relative)) return Result::Fail("change outside the installation refused", path);
  if (InNewFolder(relative)) return Result::Ok();
  if (!PathExists(path)) return Append({JournalKind::kNewFile, {relative}});
  if (Result kept = KeepCopyAs(path, path, backup); !kept) return kept;
  if (!Relative(backup, backupRelative)) return Result::Fail("backup outside the installation refused", backup);
  return Append({JournalKind::kBackup, {relative, backupRelative}});
}

Result InstallJournal::MoveAside(const std::string& path, const std::string& backup) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string relative, backupRelative;
  if (!Relative(path, relative) || !Relative(backup, backupRelative))
    return Result::Fail("change outside the installation refused", path);
  if (PathExists(backup)) return Result::Fail("backup name taken", backup);
  if (!InNewFolder(relative))
    if (Result noted = Append({JournalKind::kBackup, {relative, backupRelative}}); !noted) return noted;
  if (MoveFileA(StripTrailingBackslash(path).c_str(), StripTrailingBackslash(backup).c_str())) return Result::Ok();
  return Result::FailWithLastError("move aside", path);
}

Result InstallJournal::WillCreate(const std::string& path, bool folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string relative;
  if (!Relative(path, relative)) return Result::Fail("change outside the installation refused", path);
  if (InNewFolder(relative)) return Result::Ok();
  if (PathExists(path)) return Result::Fail("already there", path);
  if (Result noted = Append({folder ? JournalKind::kNewFolder : JournalKind::kNewFile, {relative}}); !noted)
    return noted;
  if (folder) newFolders_.insert(LowerAscii(relative));
  return Result::Ok();
}

Result InstallJournal::EnsureFolder(const std::string& folder) {
  const std::string stripped = StripTrailingBackslash(folder);
  std::lock_guard<std::mutex> lock(mutex_);
  // The folders from the installation's own down to this one.
  std::vector<std::string> chain;
  const size_t rootSize = StripTrailingBackslash(root_).size();
  for (std::string f = stripped; f.size() > rootSize; f = StripTrailingBackslash(ParentFolder(f))) {
    if (knownFolders_.count(LowerAscii(f))) break;
    chain.push_back(f);
  }
  for (auto f = chain.rbegin(); f != chain.rend(); ++f) {
    std::string relative;
    if (!Relative(*f, relative)) return Result::Fail("folder outside the installation refused", *f);
    // Inside a folder the run made nothing can be there yet, and nothing
    // needs a record: the folder is simply made (a first install asks
    // nothing else of the file system).
    const bool inNew = InNewFolder(relative);
    const DWORD attributes = inNew ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(f->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // Never the run's to remove, and never a way through to elsewhere.
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Result::Fail("a file stands where a folder is to be made", *f);
      if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Result::Fail("reparse point on the path", *f);
    } else {
      if (!inNew) {
        if (Result noted = Append({JournalKind::kNewFolder, {relative}}); !noted) return noted;
        newFolders_.insert(LowerAscii(relative));
      }
      if (!CreateDirectoryA(f->c_str(), nullptr)) {
        const Result failed = Result::FailWithLastError("create folder", *f);
        if (failed.win32() != ERROR_ALREADY_EXISTS) return failed;
        if (!IsFolder(*f)) return Result::Fail("a file stands where a folder is to be made", *f);
      }
    }
    knownFolders_.insert(LowerAscii(*f));
  }
  return Result::Ok();
}

// Each program is written down with the file it runs from: the file at its
// path, or, when this run moved that file aside, the backup it became (the
// undo puts it back).
Result InstallJournal::WillEnd(const std::vector<std::string>& programs) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& program : programs) {
    std::string relative;
    // Only the installation's own programs are the run's to start again.
    if (!Relative(program, relative) || ended_.count(LowerAscii(relative))) continue;
    std::string ranFrom = program;
    for (const JournalRecord& r : records_)
      if (r.kind == JournalKind::kBackup && LowerAscii(r.fields[0]) == LowerAscii(relative)) ranFrom = root_ + r.fields[1];
    const std::string id = FileIdOf(ranFrom);
    if (id.empty()) continue;  // no file to start it from again
    if (Result noted = Append({JournalKind::kEnded, {relative, id}}); !noted) return noted;
    ended_.insert(LowerAscii(relative));
  }
  return Result::Ok();
}

Result InstallJournal::KeepShortcut(const std::string& linkPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string name = FileNameOf(linkPath);
  if (!KnownShortcutName(name) || LowerAscii(linkPath) != LowerAscii(context_.desktopFolder + name))
    return Result::Fail("a shortcut the installer does not make", linkPath);
  std::string backupRelative;
  if (PathExists(linkPath)) {
    // The copy lives inside the installation, beside the journal.
    std::string backup;
    if (Result kept = KeepCopyAs(linkPath, root_ + name, backup); !kept) return kept;
    if (!Relative(backup, backupRelative)) return Result::Fail("backup outside the installation refused", backup);
  }
  return Append({JournalKind::kShortcut, {name, backupRelative}});
}

Result InstallJournal::ShortcutsWritten() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<JournalRecord> written;
  for (const JournalRecord& r : records_) {
    const std::string link = context_.desktopFolder + r.fields[0];
    if (r.kind == JournalKind::kShortcut && PathExists(link))
      written.push_back({JournalKind::kShortcutWritten, {r.fields[0], ContentCheck(ReadWholeFile(link))}});
  }
  for (const JournalRecord& record : written)
    if (Result noted = Append(record); !noted) return noted;
  return Result::Ok();
}

Result InstallJournal::KeepUninstallEntry(const std::vector<std::string>& willWrite) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> values;
  const bool existed = ReadUninstallEntry(values);
  JournalRecord record{JournalKind::kEntry, {existed ? "+" : "-", std::to_string(willWrite.size())}};
  if (existed) {
    if (values.size() != willWrite.size()) return Result::Fail("the uninstall entry's values do not match", kUninstallKeyPath);
    record.fields.insert(record.fields.end(), values.begin(), values.end());
  }
  record.fields.insert(record.fields.end(), willWrite.begin(), willWrite.end());
  return Append(record);
}

void InstallJournal::Wrote(const std::string& path, UniqueHandle held) {
  if (flushWritten_) flusher_->Add(path, std::move(held));
}

void InstallJournal::WroteTree(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  writtenTrees_.push_back(folder);
}

// The flushes begun as the files were written end, with the unpacked
// trees' files handed to the same flush threads, the waits on the disk side
// by side.
Result InstallJournal::FlushWritten() {
  if (!flushWritten_) return Result::Ok();
  std::vector<std::string> files;
  for (const std::string& tree : writtenTrees_) FilesBelow(tree, files);
  for (std::string& file : files) flusher_->Add(std::move(file), UniqueHandle());
  return flusher_->Finish();
}

Result InstallJournal::Commit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Result flushed = FlushWritten(); !flushed) return flushed;
  if (Result noted = Append({JournalKind::kCommit, {}}); !noted) return noted;
  RemoveBackups(context_, records_);
  file_.reset();
  if (DeleteFileA(JournalPath(context_).c_str()))
    ForgetJournalRun(context_.installFolder, runId_);
  else
    context_.Report().Note(Result::FailWithLastError("remove the journal", JournalPath(context_)).Describe());
  return Result::Ok();
}

UndoOutcome InstallJournal::RollBack() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is flushed while the undo moves files back.
  flusher_->Finish();
  UndoOutcome outcome = Undo(context_, records_);
  file_.reset();
  if (outcome.failed.empty() && DeleteFileA(JournalPath(context_).c_str()))
    ForgetJournalRun(context_.installFolder, runId_);
  return outcome;
}

// The journal, read through one handle that opened it as itself, in a
// folder that passes the installation folder's checks: no reparse point on
// its path, and the folder and the journal owned by the user,
// Administrators or SYSTEM. `foreign` tells a journal that fails them from
// one that cannot be read.
static Result ReadOwnJournal(const InstallContext& context, std::string& text, bool& foreign) {
  foreign = true;
  const std::string folder = StripTrailingBackslash(context.installFolder);
  const std::string path = JournalPath(context);
  if (Result plain = CheckNoReparsePointOnPath(path); !plain) return plain;
  UniqueHandle held(CreateFileA(folder.c_str(), kLookAccess, kLookShare, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!held.valid()) return Result::FailWithLastError("open", folder);
  if (Result trusted = CheckTrustedEntry(held.get(), folder); !trusted) return trusted;
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) return Result::FailWithLastError("open", path);
  if (Result trusted = CheckTrustedEntry(file.get(), path); !trusted) return trusted;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > kMostJournalBytes)
    return Result::Fail("larger than any journal", path);
  foreign = false;
  text.resize(static_cast<size_t>(size.QuadPart));
  DWORD got = 0;
  if (!text.empty() && (!ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr) ||
                        got != text.size()))
    return Result::FailWithLastError("read the journal", path);
  return Result::Ok();
}

// A journal that is not to be acted on goes aside under another name,
// where the next start does not look, and the log says why.
static Result SetAside(const InstallContext& context, const char* suffix, const std::string& why) {
  const std::string path = JournalPath(context);
  const std::string aside = path + suffix;
  if (!MoveFileExA(path.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING))
    return Result::FailWithLastError("set aside the journal", path);
  context.Report().Note("journal set aside, not acted on (" + why + "): " + aside);
  return Result::Ok();
}

Result RecoverInstallation(const InstallContext& context) {
  const std::string path = JournalPath(context);
  if (context.installFolder.empty() || !PathExists(path)) return Result::Ok();
  Reporter& report = context.Report();
  std::string text;
  bool foreign = false;
  if (Result read = ReadOwnJournal(context, text, foreign); !read) {
    if (!foreign) return read;
    return SetAside(context, kForeignSuffix, "foreign: " + read.Describe());
  }
  const ParsedJournal journal = ParseJournal(text);
  // Nothing is deleted on the word of a file that does not read.
  if (journal.state == JournalText::kBroken)
    return SetAside(context, kSetAsideSuffix, "unreadable: " + journal.problem);
  const std::string runId = journal.RunId();
  if (runId.empty() || runId != RecordedJournalRun(context.installFolder))
    return SetAside(context, kForeignSuffix, "foreign: no run of this user's wrote it");
  if (journal.state == JournalText::kTorn) report.Note("journal of an interrupted run: " + journal.problem);
  Result outcome;
  if (journal.Committing()) {
    RemoveBackups(context, journal.records);
    std::vector<std::string> restarted;
    RestartEnded(context, journal.records, true, restarted);
    report.Note("interrupted run committed: its backups removed, " + std::to_string(restarted.size()) +
                " programs started again");
  } else {
    const UndoOutcome undone = Undo(context, journal.records);
    report.Note("interrupted run " + undone.Summary());
    for (const std::string& program : undone.restarted) report.Note("started again: " + program);
    for (const Result& failed : undone.failed) report.Note("not undone: " + failed.Describe());
    if (!undone.failed.empty()) outcome = undone.failed.front();
  }
  if (outcome && !DeleteFileA(path.c_str())) outcome = Result::FailWithLastError("remove the journal", path);
  if (outcome) ForgetJournalRun(context.installFolder, runId);
  return outcome;
}

}  // namespace zir
