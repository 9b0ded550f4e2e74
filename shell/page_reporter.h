// The installer page as a reporter: every phase, failure and countdown of a
// run becomes one of the page's fixed scripts, sent to the window that runs
// them (kMsgRunScript) and answered before the run goes on. The one table of
// page texts lives in page_reporter.cpp.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>

#include "cancel.h"
#include "reporter.h"

namespace zir {

// The page script of a phase ("$('#msg').html('正在安装...')"), a failure, a
// countdown step after either, and the bar; code page 936.
std::string PhaseScript(RunPhase phase, int32_t index = 0, int32_t count = 0);
std::string FailureScript(RunFailure failure);
std::string CountdownScript(const std::string& shownText, int32_t secondsLeft);
std::string ProgressScript(float fraction);

class PageReporter : public Reporter {
 public:
  // `window` runs the scripts (kMsgRunScript) and closes on WM_CLOSE; nothing
  // is sent once `closing` is set: the shutdown holds the window's thread
  // while it waits for the run, so a send then could never be answered.
  PageReporter(HWND window, const CancelSignal* closing) : window_(window), closing_(closing) {}

  void Phase(RunPhase phase, int32_t index, int32_t count) override;
  void Progress(float fraction) override;
  void Failed(RunFailure failure, const Result& reason) override;
  void Countdown(int32_t secondsLeft) override;
  void Note(std::string_view line) override {}
  // The server's host is shown after the list and download messages.
  void Serving(std::string_view server) override;
  void Finish() override;

 private:
  void Run(const std::string& script);

  HWND window_;
  const CancelSignal* closing_;
  // The texts below: a server may start serving on a download worker while
  // the run's thread shows a phase.
  std::mutex textMutex_;
  std::string shownText_;  // the message on the page now, UTF-8, for the countdown
  std::string phaseText_;  // the phase's own text while it talks to a server, else empty
  std::string serverText_; // " [host]" once a run with several servers has one serving
};

// " [host:port]" for a base URL: only the host's own characters (a name in
// config.ini never reaches the page's script as anything but text).
std::string ServerNoteUtf8(std::string_view baseUrl);

}  // namespace zir
