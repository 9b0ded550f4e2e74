// The install pass: the programs, then a pool of workers for the plain
// entries, then the libraries and nested archives.
#include "engine/placement/placement_run.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>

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
                const std::function<bool(const FileEntry&, const Result&)>& placed) {
  std::mutex reportMutex;
  std::atomic<bool> stopped{false};
  const auto placeOne = [&](const FileEntry& e) {
    if (stopped.load()) return;
    Result result = PlaceEntry(context, e);
    std::lock_guard<std::mutex> lock(reportMutex);
    if (!stopped.load() && placed && !placed(e, result)) stopped.store(true);
  };

  // One worker: the queue's own order, as it always was.
  if (jobs <= 1) {
    for (const FileEntry& e : queue) {
      if (stopped.load()) break;
      placeOne(e);
    }
    return !stopped.load();
  }

  // The programs lead, in their order.
  size_t k = 0;
  for (; k < queue.size() && queue[k].extension == ".exe" && !stopped.load(); ++k) placeOne(queue[k]);

  std::vector<const FileEntry*> pooled, serial;
  for (size_t j = k; j < queue.size(); ++j) (IsSerialEntry(queue[j]) ? serial : pooled).push_back(&queue[j]);

  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t j = next.fetch_add(1); j < pooled.size() && !stopped.load(); j = next.fetch_add(1))
      placeOne(*pooled[j]);
  };
  const size_t workers = std::min<size_t>(jobs, pooled.size());
  std::vector<std::thread> helpers;
  for (size_t w = 1; w < workers; ++w) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();

  for (const FileEntry* e : serial) {
    if (stopped.load()) break;
    placeOne(*e);
  }
  return !stopped.load();
}

}  // namespace zir
