/*
 * Turns SIGINT, SIGTERM and SIGHUP into a number that commands poll, and stops the running child
 * with SIGTERM.
 */
#include "interruption.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace zir::publish {

static std::atomic<int> g_signal{0};
static std::atomic<pid_t> g_child{0};
static std::atomic<bool> g_watching{false};

static sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void WatchInterruptions() {
  const sigset_t set = Watched();
  // Later threads inherit this mask, so the signals wait for sigwait instead of ending the
  // process.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  g_watching = true;
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Stored before g_child is read; SetRunningChild writes and reads in the opposite order, so
      // a signal cannot slip between the two.
      g_signal = sig;
      if (const pid_t child = g_child.load(); child > 0) kill(child, SIGTERM);
    }
  }).detach();
}

int Interrupted() { return g_signal.load(); }

void SetRunningChild(pid_t pid) {
  g_child = pid;
  // A signal that came just before the child was known still stops it.
  if (pid > 0 && g_signal.load()) kill(pid, SIGTERM);
}

void ReleaseSignalsInChild() {
  if (!g_watching) return;
  // A blocked mask survives exec, so the child must lift it first.
  const sigset_t set = Watched();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace zir::publish
