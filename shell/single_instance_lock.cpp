#include "single_instance_lock.h"

namespace zir {

bool SingleInstanceLock::Acquire(const char* name) {
  Release();
  HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
  if (!mutex) return false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // The initial ownership was not granted: the mutex is ours only when no
    // one holds it now. An abandoned mutex (its installer crashed) counts as
    // free, so a crash never locks the café out of the installer.
    DWORD wait = WaitForSingleObject(mutex, 0);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
      CloseHandle(mutex);
      return false;
    }
  }
  mutex_ = mutex;
  return true;
}

void SingleInstanceLock::Release() {
  if (!mutex_) return;
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
  mutex_ = nullptr;
}

}  // namespace zir
