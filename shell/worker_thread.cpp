#include "worker_thread.h"

namespace zir {

static DWORD WINAPI WorkerMain(void* routine);
static void ServiceSentMessages();

bool WorkerThread::Start(Routine routine) {
  if (Running()) return false;
  thread_.reset(CreateThread(nullptr, 0, &WorkerMain, reinterpret_cast<void*>(routine), 0, nullptr));
  return thread_.valid();
}

bool WorkerThread::Running() const {
  return thread_.valid() && WaitForSingleObject(thread_.get(), 0) == WAIT_TIMEOUT;
}

void WorkerThread::WaitAnsweringSends() {
  if (!thread_.valid()) return;
  HANDLE thread = thread_.get();
  for (;;) {
    ServiceSentMessages();
    DWORD wait = MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_SENDMESSAGE);
    if (wait != WAIT_OBJECT_0 + 1) break;  // ended, or the handle is unusable
  }
  thread_.reset();
}

static DWORD WINAPI WorkerMain(void* routine) {
  reinterpret_cast<WorkerThread::Routine>(routine)();
  return 0;
}

// Answers the messages other threads have sent to this one; posted messages
// stay queued for the message loop.
static void ServiceSentMessages() {
  MSG message;
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

}  // namespace zir
