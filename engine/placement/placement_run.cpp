// The install pass: the programs, then a pool of workers for the plain
// entries, then the libraries and nested archives.
#include "engine/placement/placement_run.h"

#include <windows.h>

#include <atomic>

#include "engine/system/worker_pool.h"
#include "files.h"
#include "text.h"

namespace zir {

static bool IsSerialEntry(const FileEntry& e);
static bool ExistingFolderIsPlain(const std::string& folder);

// After a create that failed: true when it failed because a folder is there
// already, a real one: a file standing at the folder's path, or a link
// leading elsewhere, is no folder to place into.
static bool ExistingFolderIsPlain(const std::string& folder) {
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  const bool plain = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                     !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  SetLastError(plain ? ERROR_SUCCESS : ERROR_DIRECTORY);
  return plain;
}

bool KnownFolders::EnsureFor(const std::string& path) { return EnsureFolder(ParentFolder(path)); }

// The folder is made straight away: an existing one answers "already
// exists", a missing parent "path not found" (then the parent is made first).
// A new folder costs one call, a known one none.
bool KnownFolders::EnsureFolder(const std::string& folder) {
  const std::string stripped = StripTrailingBackslash(folder);
  // The drive (or a name without a folder) is there to begin with.
  if (stripped.empty() || stripped.find('\\') == std::string::npos || stripped.back() == ':') return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (known_.count(stripped)) return true;
    ++lookUps_;
  }
  const std::string parent = ParentFolder(stripped);
  if (listings_ && listings_->Look(parent) == FolderListings::Kind::kMissing && !EnsureFolder(parent)) return false;
  bool made = CreateDirectoryA(stripped.c_str(), nullptr) || ExistingFolderIsPlain(stripped);
  if (!made && GetLastError() == ERROR_PATH_NOT_FOUND && EnsureFolder(ParentFolder(stripped)))
    made = CreateDirectoryA(stripped.c_str(), nullptr) || ExistingFolderIsPlain(stripped);
  if (!made) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  known_.insert(stripped);
  return true;
}

void KnownFolders::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  known_.clear();
}

size_t KnownFolders::LookUps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lookUps_;
}

// Programs and libraries end the processes that run them, and a nested
// archive ends the programs in its folder and removes it: these run one at a
// time, as before, so no worker copies into what another is tearing down.
static bool IsSerialEntry(const FileEntry& e) {
  return e.type == "f" && (e.extension == ".exe" || e.extension == ".dll" || !e.zip.empty());
}

bool PlaceQueue(const InstallContext& context, const std::vector<FileEntry>& queue, int32_t jobs,
                const std::function<bool(const FileEntry&, const Result&)>& placed, const std::vector<bool>* skip) {
  std::mutex reportMutex;
  std::atomic<bool> stopped{false};
  const auto placeOne = [&](const FileEntry& e) {
    if (stopped.load()) return false;
    Result result = PlaceEntry(context, e);
    std::lock_guard<std::mutex> lock(reportMutex);
    if (!stopped.load() && placed && !placed(e, result)) stopped.store(true);
    return !stopped.load();
  };
  std::vector<const FileEntry*> lead, pooled, serial;
  for (size_t j = 0; j < queue.size(); ++j) {
    if (skip && j < skip->size() && (*skip)[j]) continue;
    const FileEntry& e = queue[j];
    // One worker: the queue's own order, as it always was. With more, the
    // programs lead, in their order.
    if (jobs <= 1 || (pooled.empty() && serial.empty() && e.extension == ".exe"))
      lead.push_back(&e);
    else
      (IsSerialEntry(e) ? serial : pooled).push_back(&e);
  }
  for (const FileEntry* e : lead)
    if (!placeOne(*e)) return false;
  RunOnWorkers(pooled.size(), jobs, [&](size_t j) { return placeOne(*pooled[j]); });
  for (const FileEntry* e : serial)
    if (!placeOne(*e)) return false;
  return !stopped.load();
}

}  // namespace zir
