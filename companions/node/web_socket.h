// A WebSocket client (RFC 6455) over Winsock, just enough for the browser's
// DevTools endpoint on loopback: text messages, fragmentation, ping/pong.
// Used only when ZIR_DEVTOOLS_PORT fixes a port (tests, a developer).
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "devtools_transport.h"

namespace node {

class WebSocket : public DevToolsTransport {
 public:
  WebSocket() = default;
  ~WebSocket() override;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Connects to ws://127.0.0.1:port<path> and completes the handshake.
  bool Connect(uint16_t port, const std::string& path);
  bool SendText(std::string_view text) override;
  bool TrySendText(std::string_view text) override;
  bool ReadMessage(std::string* out) override;
  // Shuts the socket down, which wakes any reader.
  void Shutdown(HANDLE reader) override;
  void Close() override;

 private:
  bool ReadExact(void* buf, size_t n);
  bool SendFrame(uint8_t opcode, std::string_view payload);
  bool SendFrameLocked(uint8_t opcode, std::string_view payload);

  SOCKET socket_ = INVALID_SOCKET;
  std::mutex sendMutex_;
  std::string pending_;  // bytes received after the handshake, not yet consumed
  uint32_t maskSeed_ = 0;
};

// Winsock start-up for the process, once.
bool StartWinsock();

// One HTTP GET on 127.0.0.1:port; the body of a 200 answer, or false.
bool HttpGetLoopback(uint16_t port, const std::string& path, std::string* body);

}  // namespace node
