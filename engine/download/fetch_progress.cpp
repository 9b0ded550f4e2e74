// The shared bar and count of several workers' downloads.
#include "engine/download/fetch_progress.h"

#include <windows.h>

#include <algorithm>

#include "engine/system/worker_pool.h"

namespace zir {

// The page's speed and time left need a few samples a second, no more.
constexpr DWORD kBytesReportIntervalMs = 250;

FetchProgress::FetchProgress(const InstallContext& context, std::vector<uint64_t> sizes,
                             std::function<void(int32_t, int32_t)> itemsDone)
    : context_(context), itemsDone_(std::move(itemsDone)), sizes_(std::move(sizes)), received_(sizes_.size(), 0) {
  for (uint64_t size : sizes_) total_ += size;
}

bool FetchProgress::Next(size_t& index) {
  if (Failed()) return false;
  const size_t position = next_.fetch_add(1);
  if (position >= received_.size()) return false;
  index = order_ ? order_(position) : position;
  return index < received_.size() && !Failed();
}

void FetchProgress::Received(size_t slot, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_[slot] = std::min(bytes, sizes_[slot]);
  ShowLocked();
}

void FetchProgress::Finished(size_t slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_[slot] = sizes_[slot];
  ShowLocked();
  ++finished_;
  if (itemsDone_) itemsDone_(finished_, static_cast<int32_t>(sizes_.size()));
}

void FetchProgress::Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  context_.Report().Note(line);
}

// The first failure is the cause; the items it stopped fail after it.
void FetchProgress::Fail(const Result& failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_.load()) return;
  firstFailure_ = failure;
  failed_.store(true);
}

void FetchProgress::ShowLocked() {
  // Items without sizes leave the bar where it is.
  if (total_ == 0) return;
  uint64_t sum = 0;
  for (uint64_t bytes : received_) sum += bytes;
  const int percent = static_cast<int>(std::min<uint64_t>(sum * 100 / total_, 100));
  // The transfers report many times a second, and every page update is a
  // synchronous trip to the UI thread: only a new percentage is shown, and
  // the bytes (for the speed and time left) a few times a second.
  const DWORD now = GetTickCount();
  if (percent == lastShownPercent_ && now - lastBytesTick_ < kBytesReportIntervalMs) return;
  lastBytesTick_ = now;
  context_.Report().Bytes(std::min(sum, total_), total_);
  if (percent == lastShownPercent_) return;
  lastShownPercent_ = percent;
  context_.Report().Progress(static_cast<float>(percent) / 100.0f);
}

Result FetchProgress::RunAll(int32_t jobs, const std::function<Result(size_t index, size_t worker)>& fetchOne,
                             const std::function<size_t(size_t position)>& order) {
  order_ = order;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (itemsDone_) itemsDone_(0, static_cast<int32_t>(sizes_.size()));
  }
  if (sizes_.empty()) return Result::Ok();
  const auto work = [this, &fetchOne](size_t worker) {
    size_t index = 0;
    while (Next(index)) {
      const Result fetched = fetchOne(index, worker);
      if (fetched) {
        Finished(index);
      } else {
        Fail(fetched);
      }
    }
  };
  // One index of the pool per worker: each keeps its own connection and
  // takes items from the order as it is free.
  const size_t workers = std::min<size_t>(std::max<int32_t>(jobs, 1), sizes_.size());
  RunOnWorkers(workers, static_cast<int32_t>(workers), [&work](size_t worker) {
    work(worker);
    return true;
  });
  // Ended by the caller's stop or its order before every item was in.
  if (firstFailure_ && finished_ < static_cast<int32_t>(sizes_.size())) firstFailure_ = Result::Fail("fetch stopped");
  return firstFailure_;
}

}  // namespace zir
