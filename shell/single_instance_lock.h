// SingleInstanceLock: the named mutex that keeps a second installer from
// running at the same time (two installers would fight over the same files).
#pragma once

#include <windows.h>

namespace zir {

// The mutex name every installer build shares.
constexpr char kInstanceLockName[] = "ZIRadazev";

class SingleInstanceLock {
 public:
  SingleInstanceLock() = default;
  ~SingleInstanceLock() { Release(); }
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Takes the named mutex. False when it cannot be made or another process
  // (or thread) holds it; then nothing is held.
  bool Acquire(const char* name);
  // Lets go of the mutex, if held. Safe to call again.
  void Release();
  bool Held() const { return mutex_ != nullptr; }

 private:
  HANDLE mutex_ = nullptr;
};

}  // namespace zir
