#include "pipe_transport.h"

#include <cstring>

namespace node {

// The same bound as on the WebSocket: screenshots and frames of large views
// reach a few megabytes; anything beyond this is a broken peer.
constexpr size_t kMaxPipeMessageBytes = 256u * 1024 * 1024;
constexpr DWORD kWriteChunk = 1u << 20;

PipeTransport::PipeTransport(zir::UniqueHandle toBrowser, zir::UniqueHandle fromBrowser, std::wstring wakePath)
    : toBrowser_(std::move(toBrowser)), fromBrowser_(std::move(fromBrowser)), wakePath_(std::move(wakePath)) {}

PipeTransport::~PipeTransport() { Close(); }

bool PipeTransport::SendLocked(std::string_view text) {
  if (!toBrowser_ || InterlockedCompareExchange(&closing_, 0, 0)) return false;
  // The NUL ends the message; our JSON never holds one (control characters
  // are written escaped).
  std::string message(text);
  message.push_back('\0');
  const char* p = message.data();
  size_t left = message.size();
  while (left > 0) {
    DWORD piece = left > kWriteChunk ? kWriteChunk : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(toBrowser_.get(), p, piece, &written, nullptr) || written == 0) return false;
    p += written;
    left -= written;
  }
  return true;
}

bool PipeTransport::SendText(std::string_view text) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  return SendLocked(text);
}

bool PipeTransport::TrySendText(std::string_view text) {
  std::unique_lock<std::mutex> lock(sendMutex_, std::try_to_lock);
  return lock.owns_lock() && SendLocked(text);
}

bool PipeTransport::ReadMessage(std::string* out) {
  out->clear();
  size_t searched = 0;  // bytes of pending_ known to hold no NUL
  for (;;) {
    if (InterlockedCompareExchange(&closing_, 0, 0) || !fromBrowser_) return false;
    size_t end = pending_.find('\0', searched);
    if (end != std::string::npos) {
      out->assign(pending_, 0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    searched = pending_.size();
    if (pending_.size() > kMaxPipeMessageBytes) return false;
    DWORD got = 0;
    BOOL ok = ReadFile(fromBrowser_.get(), chunk_, sizeof chunk_, &got, nullptr);
    // A failed read: the browser's end is closed (it is gone) or Shutdown
    // cancelled the read. A read of nothing is the same end under Wine.
    if (!ok || got == 0) return false;
    pending_.append(chunk_, got);
  }
}

void PipeTransport::Shutdown(HANDLE reader) {
  InterlockedExchange(&closing_, 1);
  if (!wakePath_.empty()) {
    // A FIFO: one byte of our own wakes the read; opening it for writing
    // never waits, since we hold it open for reading.
    HANDLE wake = CreateFileW(wakePath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (wake != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(wake, "", 1, &written, nullptr);
      CloseHandle(wake);
    }
  } else if (reader) {
    CancelSynchronousIo(reader);
  }
}

void PipeTransport::Close() {
  std::lock_guard<std::mutex> lock(sendMutex_);
  toBrowser_.reset();
  fromBrowser_.reset();
  pending_.clear();
}

}  // namespace node
