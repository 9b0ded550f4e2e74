#include "engine/placement/placement_feed.h"

#include "text.h"

namespace zir {

static bool IsProgram(const FileEntry& e);

static bool IsProgram(const FileEntry& e) { return e.type == "f" && e.extension == ".exe"; }

PlacementFeed::PlacementFeed(const InstallContext& context, const std::vector<FileEntry>& queue,
                             bool programsFirst, Placed placed)
    : context_(context), queue_(queue), placed_(std::move(placed)), handled_(queue.size(), false) {
  if (programsFirst)
    for (const FileEntry& e : queue_) programsLeft_ += IsProgram(e) ? 1 : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t k = 0; k < queue_.size(); ++k) {
    const FileEntry& e = queue_[k];
    // A file waits for the archiver to report it. A folder is ready now, and
    // so is an entry whose names were refused: it fails as soon as it is
    // placed, and the run ends before anything more is extracted for nothing.
    if (e.type == "f" && e.refused.ok())
      waiting_[LowerAscii(e.source)].push_back(k);
    else
      MakeReady(k);
  }
  worker_ = std::thread([this] { Work(); });
}

PlacementFeed::~PlacementFeed() { Stop(); }

void PlacementFeed::MakeReady(size_t entry) {
  if (programsLeft_ > 0 && !IsProgram(queue_[entry]))
    heldBack_.push_back(entry);
  else
    ready_.push_back(entry);
}

bool PlacementFeed::Completed(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = waiting_.find(LowerAscii(path));
  if (found == waiting_.end()) return false;
  for (size_t entry : found->second) MakeReady(entry);
  waiting_.erase(found);
  wake_.notify_one();
  return true;
}

bool PlacementFeed::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
  return !Halted();
}

bool PlacementFeed::Halted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return halted_;
}

void PlacementFeed::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    if (stopping_) break;
    const size_t entry = ready_.front();
    ready_.pop_front();
    lock.unlock();
    const FileEntry& e = queue_[entry];
    const Result result = PlaceEntry(context_, e);
    const bool goOn = placed_(e, result);
    lock.lock();
    handled_[entry] = true;
    if (IsProgram(e) && programsLeft_ > 0 && --programsLeft_ == 0) {
      ready_.insert(ready_.end(), heldBack_.begin(), heldBack_.end());
      heldBack_.clear();
    }
    if (!goOn) {
      halted_ = true;
      break;
    }
  }
}

}  // namespace zir
