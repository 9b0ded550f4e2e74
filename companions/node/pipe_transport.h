// DevTools over a pair of pipes (the browser's --remote-debugging-pipe):
// each message is the JSON text followed by one NUL byte. No port is opened,
// so no other process of the machine can reach the browser.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <string_view>

#include "devtools_transport.h"
#include "handles.h"

namespace node {

class PipeTransport : public DevToolsTransport {
 public:
  // `toBrowser` and `fromBrowser` are our ends. `wakePath`, when not empty,
  // names the pipe `fromBrowser` reads (a FIFO under Wine): Shutdown opens it
  // for a moment and writes one byte so that a blocked read returns. Without
  // it Shutdown cancels the reader's blocking read (Windows pipes).
  PipeTransport(zir::UniqueHandle toBrowser, zir::UniqueHandle fromBrowser, std::wstring wakePath);
  ~PipeTransport() override;

  bool SendText(std::string_view text) override;
  bool TrySendText(std::string_view text) override;
  bool ReadMessage(std::string* out) override;
  void Shutdown(HANDLE reader) override;
  void Close() override;

 private:
  bool SendLocked(std::string_view text);

  std::mutex sendMutex_;
  zir::UniqueHandle toBrowser_;
  zir::UniqueHandle fromBrowser_;
  std::wstring wakePath_;
  volatile LONG closing_ = 0;
  std::string pending_;  // bytes read past the last whole message
  char chunk_[256 * 1024];  // one read; the reader thread's alone
};

}  // namespace node
