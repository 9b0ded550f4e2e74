// The install pass over the queue. With one worker, the queue's order; with
// more, the programs first, one after the other (a running program is ended
// and replaced), then the plain files and folders by a small pool of worker
// threads, each entry's own steps in their order on one thread, and last the
// libraries and nested archives one at a time. The folders of the run are
// created once and remembered.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/install/install_context.h"
#include "engine/placement/file_placement.h"
#include "engine/placement/folder_listing.h"
#include "result.h"

namespace zir {

// The folders a run has made sure of: each is looked up (and made) once.
class KnownFolders {
 public:
  // Makes sure the folder holding `path` exists, asking the file system
  // only the first time a folder comes up. False when it cannot be made.
  bool EnsureFor(const std::string& path);
  // The run's listings from before it changed anything: a folder whose
  // parent they showed missing has its parent made first, instead of a
  // try that can only fail.
  void UseListings(FolderListings* listings) { listings_ = listings; }
  // Folders the file system was asked about.
  size_t LookUps() const;
  // Drops what is known (its memory with it); a later folder is asked again.
  void Forget();

 private:
  bool EnsureFolder(const std::string& folder);

  mutable std::mutex mutex_;
  std::set<std::string> known_;
  size_t lookUps_ = 0;
  FolderListings* listings_ = nullptr;
};

// Places every entry of `queue` (ordered programs first) with up to `jobs`
// threads; `placed` runs for each entry with its result, one thread at a
// time and in no set order, and returns false to stop the pass (closing).
// Entries `skip` marks (by position; placed already) are passed over.
// False when the pass was stopped.
bool PlaceQueue(const InstallContext& context, const std::vector<FileEntry>& queue, int32_t jobs,
                const std::function<bool(const FileEntry&, const Result&)>& placed,
                const std::vector<bool>* skip = nullptr);

}  // namespace zir
