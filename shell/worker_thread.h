// The worker thread of the page's runs: the page starts an installation or
// an uninstallation on it and the shutdown waits for it.
#pragma once

#include <windows.h>

#include "handles.h"

namespace zir {

class WorkerThread {
 public:
  using Routine = bool (*)();

  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts `routine` on a new thread. A request while the worker still runs
  // is ignored (a quick double click on the page's button sends two): false
  // then, or when the thread cannot be made.
  bool Start(Routine routine);
  bool Running() const;
  // Waits until the worker has ended, answering the messages it sends to
  // this thread meanwhile, so a worker in the middle of a send can finish.
  // At once when none was started.
  void WaitAnsweringSends();
  // The thread's handle while one was started and not yet waited for.
  HANDLE handle() const { return thread_.valid() ? thread_.get() : nullptr; }

 private:
  UniqueHandle thread_;
};

}  // namespace zir
