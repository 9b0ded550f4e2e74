// A progress line for the long steps of a build (hashing, encoding), on
// stderr and only when stderr is a terminal: redrawn in place twice a
// second, cleared when the step ends. Workers add to its counters.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace zir::publish {

class ProgressLine {
 public:
  ProgressLine(std::string step, uint64_t totalBytes, uint64_t totalItems);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  std::atomic<uint64_t> bytes{0}, items{0};

 private:
  void Draw();
  std::string step_;
  uint64_t totalBytes_, totalItems_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// "1.2 GiB", "340 KiB", "17 bytes".
std::string ByteText(uint64_t bytes);

}  // namespace zir::publish
