// Several downloads at once, as their workers share them: the bar over
// every item's bytes, the count of finished items and the first failure
// (the volumes of the package, the per-file store's objects). Every report
// goes through here, one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/install/install_context.h"
#include "result.h"

namespace zir {

class FetchProgress {
 public:
  // `sizes`: each item's bytes, for the bar. `itemsDone` (finished, count)
  // runs before the first item and after each one is in place.
  FetchProgress(const InstallContext& context, std::vector<uint64_t> sizes,
                std::function<void(int32_t, int32_t)> itemsDone);
  FetchProgress(const FetchProgress&) = delete;
  FetchProgress& operator=(const FetchProgress&) = delete;

  // Runs `fetchOne` (item, worker) for every item in order on up to `jobs`
  // workers numbered from 0 (this thread one of them), each item on one
  // worker's thread. After a failure no further item starts; the first
  // failure is returned. `order`, when given, names the item to take at
  // each place of the order (it may wait; SIZE_MAX ends the worker).
  Result RunAll(int32_t jobs, const std::function<Result(size_t index, size_t worker)>& fetchOne,
                const std::function<size_t(size_t position)>& order = nullptr);

  // Once a fetch has failed (or `stop` is set), the transfers under way stop.
  bool Failed() const { return failed_.load() || (stop_ && stop_->load()); }
  // A flag of the caller's that ends the fetch as a failure would: nothing
  // further starts and the transfers under way stop.
  void StopOn(const std::atomic<bool>* stop) { stop_ = stop; }
  // Bytes of an item so far.
  void Received(size_t slot, uint64_t bytes);
  void Note(const std::string& line);

 private:
  bool Next(size_t& index);
  void Finished(size_t slot);
  void Fail(const Result& failure);
  void ShowLocked();

  const InstallContext& context_;
  const std::function<void(int32_t, int32_t)> itemsDone_;
  std::mutex mutex_;
  const std::vector<uint64_t> sizes_;
  std::vector<uint64_t> received_;  // per item: bytes so far (its size once in place)
  Result firstFailure_;
  uint64_t total_ = 0;
  int lastShownPercent_ = -1;
  uint32_t lastBytesTick_ = 0;  // GetTickCount of the last byte count shown
  int32_t finished_ = 0;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  const std::atomic<bool>* stop_ = nullptr;
  std::function<size_t(size_t)> order_;
};

}  // namespace zir
