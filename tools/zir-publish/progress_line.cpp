/*
 * Draws a step's progress from a background thread while workers raise the public atomic counters
 * without a lock. The mutex and condition variable serve only to end that thread promptly from the
 * destructor.
 */
#include "progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace zir::publish {

constexpr int kRedrawMs = 500;

// 1023 gives "1023 bytes", 1536 gives "1.5 KiB" and 348160 gives "340 KiB". The early return for
// small counts guarantees one division, so `unit` is at least 0 when it indexes the table.
std::string ByteText(uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, units[unit]);
  return text;
}

ProgressLine::ProgressLine(std::string step, uint64_t totalBytes, uint64_t totalItems)
    : step_(std::move(step)), totalBytes_(totalBytes), totalItems_(totalItems) {
  if (!isatty(STDERR_FILENO)) return;
  // The first drawing comes after one full wait, so a shorter step shows nothing.
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(kRedrawMs), [this] { return done_; })) Draw();
  });
}

ProgressLine::~ProgressLine() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  // Joining before clearing ensures no late Draw puts the line back.
  thread_.join();
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
}

void ProgressLine::Draw() {
  const uint64_t done = std::min(bytes.load(), totalBytes_);
  const int percent = totalBytes_ ? static_cast<int>(done * 100 / totalBytes_) : 100;
  std::fprintf(stderr, "\r\033[K%s: %llu/%llu files, %s of %s (%d%%)", step_.c_str(),
               static_cast<unsigned long long>(items.load()), static_cast<unsigned long long>(totalItems_),
               ByteText(done).c_str(), ByteText(totalBytes_).c_str(), percent);
  std::fflush(stderr);
}

}  // namespace zir::publish
