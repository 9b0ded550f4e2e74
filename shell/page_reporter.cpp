#include "page_reporter.h"

#include <algorithm>

#include "shell_messages.h"
#include "text.h"

namespace zir {

static std::string JsText(const std::string& utf8);

// A UTF-8 text as a quoted script string (no ASCII byte is part of a UTF-8
// sequence, so escaping bytewise is sound).
static std::string JsText(const std::string& utf8) {
  std::string quoted = "'";
  for (char c : utf8) {
    if (c == '\\' || c == '\'') quoted += '\\';
    if (c == '\r' || c == '\n') continue;
    quoted += c;
  }
  return quoted + "'";
}

PageReporter::PageReporter(HWND window, const CancelSignal* closing)
    : window_(window),
      closing_(closing),
      senderDone_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      sender_([this] {
        SendLoop();
        SetEvent(senderDone_.get());
      }) {}

PageReporter::~PageReporter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    sent_ = queued_;
    pending_.clear();
  }
  changed_.notify_all();
  // The sender may be inside a send to this very thread: answer it while
  // waiting for the sender to end.
  HANDLE done = senderDone_.get();
  MSG message;
  while (done && MsgWaitForMultipleObjects(1, &done, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1)
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  sender_.join();
}

void PageReporter::Phase(RunPhase phase, int32_t index, int32_t count) {
  std::string script;
  bool hideBytes = false;
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    shownText_ = PhaseTextOf(phase, index, count);
    const bool asksServer = phase == RunPhase::kFetchingList || phase == RunPhase::kDownloading ||
                            phase == RunPhase::kFetchingFiles;
    phaseText_ = asksServer ? shownText_ : std::string();
    if (asksServer) shownText_ += serverText_;
    script = MessageScript(shownText_);
    // The download's figures go with it.
    const bool downloading = phase == RunPhase::kDownloading || phase == RunPhase::kFetchingFiles;
    hideBytes = bytesShown_ && !downloading;
    if (hideBytes) bytesShown_ = false;
  }
  Run(script);
  if (hideBytes) Run("hideBytes();");
}

void PageReporter::Serving(std::string_view server) {
  std::string script;
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    serverText_ = ServerNoteUtf8(server);
    if (phaseText_.empty()) return;
    shownText_ = phaseText_ + serverText_;
    script = MessageScript(shownText_);
  }
  Run(script);
}

void PageReporter::Progress(float fraction) { Run(ProgressScript(fraction), true); }

void PageReporter::Failed(RunFailure failure, const Result& reason) {
  std::string script, shownFailed;
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    phaseText_.clear();
    shownText_ = FailureTextUtf8(failure);
    // "...已安装在D盘": the drive of the installation the failure names.
    if (failure == RunFailure::kOtherInstallation && !reason.path().empty())
      shownText_ += std::string(1, reason.path()[0]) + "盘";
    script = MessageScript(shownText_);
    // In its own colour, with where the log is and a button to try again.
    shownFailed = Utf8ToLocal("showFailure(" + JsText(LocalToUtf8(logPath_)) + ");");
    bytesShown_ = false;
  }
  Run(script);
  Run(shownFailed);
}

void PageReporter::Bytes(uint64_t done, uint64_t total) {
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    bytesShown_ = true;
  }
  Run("showBytes(" + std::to_string(done) + "," + std::to_string(total) + ");");
}

void PageReporter::SetLogPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(textMutex_);
  logPath_ = path;
}

void PageReporter::Countdown(int32_t secondsLeft) {
  std::string script;
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    script = CountdownScript(shownText_, secondsLeft);
  }
  Run(script);
}

// Posted, not sent: the shutdown that WM_CLOSE starts waits for the run's thread.
void PageReporter::Finish() {
  if (window_) PostMessageA(window_, WM_CLOSE, 0, 0);
}

void PageReporter::Run(const std::string& script, bool bar) {
  if (Closing() || !window_) return;
  // On the window's own thread (the page bridge telling the page of a refused
  // request) the sender's send would wait for this very thread, which would
  // be waiting for the sender: the script runs here, a send to one's own
  // window being a plain call.
  if (GetWindowThreadProcessId(window_, nullptr) == GetCurrentThreadId()) {
    SendMessageA(window_, kMsgRunScript, 1, reinterpret_cast<LPARAM>(script.c_str()));
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (bar && !pending_.empty() && pending_.back().replaceable) {
    pending_.back().script = script;
    return;
  }
  const uint64_t ticket = ++queued_;
  pending_.push_back(Pending{script, bar, bar && barSinceMessage_, ticket});
  barSinceMessage_ = bar;
  changed_.notify_all();
  if (bar) return;
  // Closing while waiting: the sender drops what is left, so this returns.
  changed_.wait(lock, [&] { return sent_ >= ticket; });
}

void PageReporter::SendLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    if (!Closing()) SendMessageA(window_, kMsgRunScript, 1, reinterpret_cast<LPARAM>(next.script.c_str()));
    lock.lock();
    sent_ = std::max(sent_, next.ticket);
    changed_.notify_all();
  }
}

}  // namespace zir
