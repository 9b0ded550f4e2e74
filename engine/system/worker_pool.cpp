// RunOnWorkers over std::thread: the indices are handed out one at a time
// from a shared counter, so a slow item holds up only its own thread.
#include "engine/system/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace zir {

bool RunOnWorkers(size_t count, int32_t jobs, const std::function<bool(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  const auto take = [&] {
    for (size_t i = next.fetch_add(1); i < count && !stopped.load(); i = next.fetch_add(1))
      if (!work(i)) stopped.store(true);
  };
  const size_t threads = std::min<size_t>(jobs > 1 ? static_cast<size_t>(jobs) : 1, count);
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(take);
  take();
  for (std::thread& helper : helpers) helper.join();
  return !stopped.load();
}

}  // namespace zir
