// How DevTools messages travel between this library and the browser: a
// WebSocket on a loopback port (only when a developer or a test fixes the
// port), or a pair of pipes nobody else can open. Whole JSON texts go in and
// come out; the framing is the transport's.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace node {

class DevToolsTransport {
 public:
  virtual ~DevToolsTransport() = default;
  // Sends one message; safe from any thread.
  virtual bool SendText(std::string_view text) = 0;
  // The same, but gives up at once when another thread holds the sending
  // side: at process exit that thread may have been ended holding it.
  virtual bool TrySendText(std::string_view text) = 0;
  // Blocks until one whole message arrived; false once the connection is
  // closed or broken. One reader thread only.
  virtual bool ReadMessage(std::string* out) = 0;
  // Makes the blocked `reader` thread's ReadMessage return false (now or at
  // its next call). May be repeated until the thread has ended.
  virtual void Shutdown(HANDLE reader) = 0;
  virtual void Close() = 0;
};

}  // namespace node
