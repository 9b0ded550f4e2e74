// The closing signal of a run: set once by the shutdown (or a test), polled
// by the workers, and waited on by every pause, so a close ends a retry's
// wait at once instead of after it.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <atomic>

namespace zir {

class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  void Set();
  void Reset();
  bool IsSet() const { return set_.load(); }
  // Waits `ms` milliseconds unless the signal is set first (or already).
  // True when the whole wait passed; false when it ended for the signal.
  bool Pause(DWORD ms) const;

 private:
  std::atomic<bool> set_{false};
  HANDLE event_ = nullptr;  // manual reset, signalled while set_
};

}  // namespace zir

#endif  // _WIN32
