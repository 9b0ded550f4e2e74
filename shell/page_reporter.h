// The installer page as a reporter: every phase, failure, countdown and bar
// update of a run becomes one of the page's fixed scripts (page_scripts.h),
// sent to the window that runs them (kMsgRunScript) by a sender thread of
// the reporter's own.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "cancel.h"
#include "engine/install/reporter.h"
#include "handles.h"
#include "page_scripts.h"

namespace zir {

// Each phase, failure and countdown is answered by the page before the run
// goes on. The bar is not: the page takes a trip through the web engine for
// every script (under Wine a large part of a second), so bar updates go
// through a sender thread of the reporter's own, in their order among the
// messages, and one not yet sent is replaced by the next (the page shows the
// latest value, never an older one after a newer message). The first bar
// update after a message is always shown, so a phase shows where its bar
// starts.
class PageReporter : public Reporter {
 public:
  // `window` runs the scripts (kMsgRunScript) and closes on WM_CLOSE; nothing
  // is sent once `closing` is set: the shutdown holds the window's thread
  // while it waits for the run, so a send then could never be answered.
  PageReporter(HWND window, const CancelSignal* closing);
  // Drops what was not sent yet; safe on the window's own thread.
  ~PageReporter() override;
  PageReporter(const PageReporter&) = delete;
  PageReporter& operator=(const PageReporter&) = delete;

  void Phase(RunPhase phase, int32_t index, int32_t count) override;
  void Progress(float fraction) override;
  void Failed(RunFailure failure, const Result& reason) override;
  void Countdown(int32_t secondsLeft) override;
  void Note(std::string_view line) override {}
  // The server's host is shown after the list and download messages.
  void Serving(std::string_view server) override;
  void Bytes(uint64_t done, uint64_t total) override;
  void Finish() override;
  // The log a failure points the operator to (shown with it).
  void SetLogPath(const std::string& path);

 private:
  struct Pending {
    std::string script;
    bool bar;          // a bar update
    bool replaceable;  // a bar update the next one may replace (not the first after a message)
    uint64_t ticket;   // its place in the order of sending
  };
  // Queues the script and, unless it is a bar update, waits until it ran.
  // Any thread (a server may start serving on a download worker); on the
  // window's own thread the script runs at once.
  void Run(const std::string& script, bool bar = false);
  void SendLoop();
  bool Closing() const { return closing_ && closing_->IsSet(); }

  HWND window_;
  const CancelSignal* closing_;
  // The texts below: a server may start serving on a download worker while
  // the run's thread shows a phase.
  std::mutex textMutex_;
  std::string shownText_;  // the message on the page now, UTF-8, for the countdown
  std::string phaseText_;  // the phase's own text while it talks to a server, else empty
  std::string serverText_; // " [host]" once a run with several servers has one serving
  std::string logPath_;    // the log a failure names (system code page)
  bool bytesShown_ = false; // the download's bytes are on the page (hidden when it ends)
  // The queue of scripts for the sender.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> pending_;
  uint64_t queued_ = 0;  // tickets handed out
  uint64_t sent_ = 0;    // tickets done (sent or dropped)
  bool barSinceMessage_ = false;  // a bar update was queued since the last message
  bool stopping_ = false;
  UniqueHandle senderDone_;  // set when the sender has ended
  std::thread sender_;
};

}  // namespace zir
