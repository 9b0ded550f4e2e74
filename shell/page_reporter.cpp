#include "page_reporter.h"

#include <algorithm>
#include <cstdio>

#include "shell_messages.h"
#include "text.h"

namespace zir {

static const char* PhaseTextUtf8(RunPhase phase);
static const char* FailureTextUtf8(RunFailure failure);
static std::string MessageScript(const std::string& utf8Text);
static std::string PhaseTextOf(RunPhase phase, int32_t index, int32_t count);

// The page texts of every outcome, exactly as the page shows them. The
// download phase adds "(i/n)..." to its text; a countdown adds "(n)" to the
// text shown last.
static const char* PhaseTextUtf8(RunPhase phase) {
  switch (phase) {
    case RunPhase::kFetchingList: return "正在拉取列表...";
    case RunPhase::kDownloading:
    case RunPhase::kFetchingFiles: return "正在下载文件";
    case RunPhase::kExtracting: return "正在提取文件...";
    case RunPhase::kPlacing: return "正在安装...";
    case RunPhase::kPublishing: return "正在配置...";
    case RunPhase::kInstalled: return "安装完成";
    case RunPhase::kUninstalled: return "卸载完成";
  }
  return "";
}

static const char* FailureTextUtf8(RunFailure failure) {
  switch (failure) {
    case RunFailure::kList: return "安装失败,拉取列表失败";
    case RunFailure::kOlderRelease: return "安装失败,服务器上的版本比已安装的旧";
    case RunFailure::kExpired: return "安装失败,服务器上的版本已过期";
    case RunFailure::kDownload: return "安装失败,下载文件失败";
    case RunFailure::kExtract: return "安装失败,提取文件失败";
    case RunFailure::kPlacement: return "安装失败,安装文件失败";
    case RunFailure::kDiskSpace: return "安装失败,磁盘空间不足";
    case RunFailure::kDriveNotListed: return "安装失败,所选磁盘不可用";
    case RunFailure::kOtherInstallation: return "安装失败,平台已安装在";
    case RunFailure::kNoInstallLocation: return "未卸载:找不到安装位置";
    case RunFailure::kUnsafeLocation: return "未卸载:安装位置不安全";
    case RunFailure::kNoPlatformThere: return "未卸载:安装位置中没有本平台";
    case RunFailure::kRemovalIncomplete: return "卸载未完成:部分文件被占用";
  }
  return "";
}

static std::string MessageScript(const std::string& utf8Text) {
  return Utf8ToLocal("$('#msg').html('" + utf8Text + "')");
}

static std::string PhaseTextOf(RunPhase phase, int32_t index, int32_t count) {
  std::string text = PhaseTextUtf8(phase);
  if (phase == RunPhase::kDownloading || phase == RunPhase::kFetchingFiles) {
    text += '(';
    text += std::to_string(index);
    text += '/';
    text += std::to_string(count);
    text += ")...";
  }
  return text;
}

std::string PhaseScript(RunPhase phase, int32_t index, int32_t count) {
  return MessageScript(PhaseTextOf(phase, index, count));
}

std::string FailureScript(RunFailure failure) { return MessageScript(FailureTextUtf8(failure)); }

std::string CountdownScript(const std::string& shownText, int32_t secondsLeft) {
  return MessageScript(shownText + "(" + std::to_string(secondsLeft) + ")");
}

std::string ProgressScript(float fraction) {
  char buf[64];
  // %g writes 0, 0.37 or 1: a number the page's script reads as it stands.
  std::snprintf(buf, sizeof buf, "getNewPro(%g);", static_cast<double>(fraction));
  return buf;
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
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    shownText_ = PhaseTextOf(phase, index, count);
    const bool asksServer = phase == RunPhase::kFetchingList || phase == RunPhase::kDownloading ||
                            phase == RunPhase::kFetchingFiles;
    phaseText_ = asksServer ? shownText_ : std::string();
    if (asksServer) shownText_ += serverText_;
    script = MessageScript(shownText_);
  }
  Run(script);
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

std::string ServerNoteUtf8(std::string_view baseUrl) {
  const size_t scheme = baseUrl.find("://");
  std::string_view host = scheme == std::string_view::npos ? baseUrl : baseUrl.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  const size_t at = host.rfind('@');
  if (at != std::string_view::npos) host = host.substr(at + 1);
  std::string note;
  for (char c : host)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == ':' || c == '[' || c == ']')
      note += c;
  return note.empty() ? std::string() : " [" + note + "]";
}

void PageReporter::Progress(float fraction) { Run(ProgressScript(fraction), true); }

void PageReporter::Failed(RunFailure failure, const Result& reason) {
  std::string script;
  {
    std::lock_guard<std::mutex> lock(textMutex_);
    phaseText_.clear();
    shownText_ = FailureTextUtf8(failure);
    // "...已安装在D盘": the drive of the installation the failure names.
    if (failure == RunFailure::kOtherInstallation && !reason.path().empty())
      shownText_ += std::string(1, reason.path()[0]) + "盘";
    script = MessageScript(shownText_);
  }
  Run(script);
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
