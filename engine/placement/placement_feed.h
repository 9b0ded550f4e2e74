// The install pass while the package is still being extracted: each entry
// of the queue is placed on a worker thread as soon as the extraction has
// reported complete the file it is placed from (an entry that needs no
// file, a folder or a refused one, at once). Entries sharing one file all
// become ready with it. What is not placed when the feed stops is left to
// the install pass after the extraction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/install/install_context.h"
#include "engine/placement/file_placement.h"
#include "result.h"

namespace zir {

class PlacementFeed {
 public:
  // Runs for each entry placed with its result, on the feed's thread;
  // false stops the feed (a failure, closing).
  using Placed = std::function<bool(const FileEntry&, const Result&)>;

  // Places entries of `queue` (which outlives the feed) through `context`.
  // With `programsFirst`, no other entry is placed before every program of
  // the queue is: a running program of the installation is ended once its
  // new file is in place, and only then lets go of the files it holds.
  PlacementFeed(const InstallContext& context, const std::vector<FileEntry>& queue, bool programsFirst,
                Placed placed);
  ~PlacementFeed();
  PlacementFeed(const PlacementFeed&) = delete;
  PlacementFeed& operator=(const PlacementFeed&) = delete;

  // The extraction finished the file at `path` (any thread). True when
  // entries wait for it: they take it where it lies.
  bool Completed(const std::string& path);
  // Takes no further entry, and returns once the one being placed is done.
  // False when `placed` stopped the feed.
  bool Stop();
  // `placed` stopped the feed.
  bool Halted() const;
  // Whether each entry of the queue, by position, was handed to `placed`.
  // Read after Stop.
  const std::vector<bool>& Handled() const { return handled_; }

 private:
  void MakeReady(size_t entry);  // with mutex_ held
  void Work();

  const InstallContext& context_;
  const std::vector<FileEntry>& queue_;
  const Placed placed_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::string, std::vector<size_t>> waiting_;  // by lower-cased source
  std::deque<size_t> ready_;
  std::vector<size_t> heldBack_;  // ready, but behind the programs
  std::vector<bool> handled_;
  size_t programsLeft_ = 0;
  bool stopping_ = false;
  bool halted_ = false;
  std::thread worker_;  // last: starts once the rest is set
};

}  // namespace zir
