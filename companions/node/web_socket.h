// A WebSocket client (RFC 6455) over Winsock, just enough for the browser's
// DevTools endpoint on loopback: text messages, fragmentation, ping/pong.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace node {

class WebSocket {
 public:
  WebSocket() = default;
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Connects to ws://127.0.0.1:port<path> and completes the handshake.
  bool Connect(uint16_t port, const std::string& path);
  // Sends one text message; safe from any thread.
  bool SendText(std::string_view text);
  // The same, but gives up at once when another thread holds the sending
  // side: at process exit that thread may have been ended holding it.
  bool TrySendText(std::string_view text);
  // Blocks until one whole text message arrived; false once the connection
  // is closed or broken. One reader thread only.
  bool ReadMessage(std::string* out);
  // Wakes a blocked reader (its ReadMessage returns false).
  void Shutdown();
  void Close();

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
