// Work spread over a few threads for the run's file-by-file passes whose
// cost is the wait on each file (an open, a query, a read), not the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zir {

// Runs work(i) for every i below `count` on up to `jobs` threads (the
// calling thread among them), each i once, in no set order. A call that
// returns false stops the pass: no i not yet begun is begun. Returns when
// every begun call has returned; false when the pass was stopped.
bool RunOnWorkers(size_t count, int32_t jobs, const std::function<bool(size_t)>& work);

}  // namespace zir
