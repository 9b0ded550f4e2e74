#include "web_socket.h"

#include <ws2tcpip.h>

#include <cstring>
#include <vector>

namespace node {

// A DevTools message is a few kilobytes; screenshots and frames of large
// views reach a few megabytes. Anything beyond this is a broken peer.
constexpr uint64_t kMaxMessageBytes = 256ull * 1024 * 1024;
constexpr size_t kMaxHandshakeBytes = 16 * 1024;
// Used as SO_RCVTIMEO, so it limits each recv() during the GET and the handshake.
constexpr DWORD kConnectTimeoutMs = 5000;

static std::string Base64Encode(const uint8_t* data, size_t n);
static uint32_t NextMask(uint32_t* seed);

// The static initialiser runs once even with several threads calling, and its result is
// remembered: a failed start is not tried again.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

bool HttpGetLoopback(uint16_t port, const std::string& path, std::string* body) {
  body->clear();
  if (!StartWinsock()) return false;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  DWORD timeout = kConnectTimeoutMs;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  // "Connection: close" makes the server end the stream after its answer, which is what lets the
  // receive loop below finish without parsing a length.
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
    char buf[4096];
    int got;
    while (answer.size() < kMaxHandshakeBytes && (got = ::recv(s, buf, sizeof buf, 0)) > 0) {
      answer.append(buf, static_cast<size_t>(got));
    }
  }
  ::closesocket(s);
  size_t end = answer.find("\r\n\r\n");
  // An answer shorter than 12 characters, such as the empty one left by a failed connect, simply
  // compares unequal here.
  if (answer.compare(0, 12, "HTTP/1.1 200") != 0 || end == std::string::npos) return false;
  *body = answer.substr(end + 4);
  return true;
}

WebSocket::~WebSocket() { Close(); }

bool WebSocket::Connect(uint16_t port, const std::string& path) {
  // Drops any earlier connection and its unread bytes, so an object can be connected again. Close
  // takes sendMutex_, so the caller must not hold it.
  Close();
  if (!StartWinsock()) return false;
  socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket_ == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the endpoint is never remote
  DWORD timeout = kConnectTimeoutMs;
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  BOOL noDelay = TRUE;  // small input events must not wait for Nagle
  setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  if (::connect(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Close();
    return false;
  }
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  maskSeed_ = static_cast<uint32_t>(counter.QuadPart) ^ GetCurrentProcessId() ^ 0x9E3779B9u;
  // NextMask is built from shifts and XORs, so a zero state would yield zero for ever.
  if (maskSeed_ == 0) maskSeed_ = 1;
  uint8_t key[16];
  for (int i = 0; i < 16; i += 4) {
    uint32_t r = NextMask(&maskSeed_);
    std::memcpy(key + i, &r, 4);
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                        Base64Encode(key, sizeof key) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(socket_, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) {
    Close();
    return false;
  }
  std::string head;
  char buf[4096];
  size_t end;
  // The reply may come in several pieces, so the search for the blank line is repeated after each
  // one. A closed connection, a time-out or an oversized header ends the attempt.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    int got = ::recv(socket_, buf, sizeof buf, 0);
    if (got <= 0 || head.size() > kMaxHandshakeBytes) {
      Close();
      return false;
    }
    head.append(buf, static_cast<size_t>(got));
  }
  if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
    Close();
    return false;
  }
  // The server may send its first frames right behind the header, in the same recv(). Losing those
  // bytes would make ReadMessage start in the middle of a frame.
  pending_ = head.substr(end + 4);
  // From here the reader blocks until the browser speaks; no time-out.
  timeout = 0;
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  return true;
}

// Fills buf completely or returns false. With 5 bytes pending and n = 2, it copies 2 and leaves 3
// for the next call. After a false, part of the data may already be consumed, so the stream
// position is lost and the connection cannot be read further.
bool WebSocket::ReadExact(void* buf, size_t n) {
  char* out = static_cast<char*>(buf);
  size_t fromPending = n < pending_.size() ? n : pending_.size();
  if (fromPending) {
    std::memcpy(out, pending_.data(), fromPending);
    pending_.erase(0, fromPending);
    out += fromPending;
    n -= fromPending;
  }
  while (n > 0) {
    // recv() takes an int, so large reads go in steps of at most 1 MB.
    int chunk = n > (1 << 20) ? (1 << 20) : static_cast<int>(n);
    int got = ::recv(socket_, out, chunk, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Joins the fragments of one message in out and returns at the frame with the FIN bit. Control
// frames may come between fragments and leave out untouched. On false, out may hold part of a
// message. Text and binary payloads are treated alike.
bool WebSocket::ReadMessage(std::string* out) {
  out->clear();
  if (socket_ == INVALID_SOCKET) return false;
  for (;;) {
    uint8_t head[2];
    if (!ReadExact(head, 2)) return false;
    bool fin = (head[0] & 0x80) != 0;
    uint8_t opcode = head[0] & 0x0F;
    bool masked = (head[1] & 0x80) != 0;
    uint64_t length = head[1] & 0x7F;
    // Values up to 125 are the length itself; 126 and 127 announce a 2-byte or 8-byte length, most
    // significant byte first. Extension bytes 0x01 0x2C give 300.
    if (length == 126) {
      uint8_t ext[2];
      if (!ReadExact(ext, 2)) return false;
      length = (uint64_t(ext[0]) << 8) | ext[1];
    } else if (length == 127) {
      uint8_t ext[8];
      if (!ReadExact(ext, 8)) return false;
      length = 0;
      for (uint8_t b : ext) length = (length << 8) | b;
    }
    // Testing length alone first keeps the sum in the second test from wrapping. Both must pass
    // before the payload is allocated, since length comes from the peer.
    if (length > kMaxMessageBytes || out->size() + length > kMaxMessageBytes) return false;
    uint8_t mask[4] = {0, 0, 0, 0};
    if (masked && !ReadExact(mask, 4)) return false;
    std::string payload(static_cast<size_t>(length), '\0');
    if (length && !ReadExact(payload.data(), payload.size())) return false;
    if (masked) {
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(mask[i & 3]);
    }
    switch (opcode) {
      case 0x8:  // close
        // Answers the closing handshake before the reader gives up; whether the reply gets out
        // makes no difference here.
        SendFrame(0x8, {});
        return false;
      case 0x9:  // ping
        // A pong has to carry the ping's payload back.
        SendFrame(0xA, payload);
        continue;
      case 0xA:  // pong
        continue;
      case 0x0:
      case 0x1:
      case 0x2:
        out->append(payload);
        if (fin) return true;
        continue;
      default:
        return false;
    }
  }
}

bool WebSocket::SendFrame(uint8_t opcode, std::string_view payload) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  return SendFrameLocked(opcode, payload);
}

// Does not wait for another sender: false means either that the mutex was busy, with nothing sent,
// or that sending failed.
bool WebSocket::TrySendText(std::string_view text) {
  std::unique_lock<std::mutex> lock(sendMutex_, std::try_to_lock);
  return lock.owns_lock() && SendFrameLocked(0x1, text);
}

// The caller must hold sendMutex_, which protects both the byte order on the socket and maskSeed_.
bool WebSocket::SendFrameLocked(uint8_t opcode, std::string_view payload) {
  if (socket_ == INVALID_SOCKET) return false;
  std::vector<char> frame;
  // The longest header takes 14 bytes: 2 fixed, 8 of extended length and 4 of mask.
  frame.reserve(payload.size() + 14);
  // The FIN bit is set on each frame, so outgoing messages are not fragmented.
  frame.push_back(static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
  // The shortest length form that fits is chosen, with the mask bit 0x80 set in the same byte. 300
  // bytes give 0xFE 0x01 0x2C; 65536 bytes give 0xFF and then eight bytes, 0 0 0 0 0 1 0 0.
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((uint64_t(n) >> shift) & 0xFF));
  }
  // Clients must mask every frame they send.
  uint32_t maskWord = NextMask(&maskSeed_);
  char mask[4];
  std::memcpy(mask, &maskWord, 4);
  frame.insert(frame.end(), mask, mask + 4);
  size_t start = frame.size();
  frame.insert(frame.end(), payload.begin(), payload.end());
  for (size_t i = 0; i < n; ++i) frame[start + i] ^= mask[i & 3];
  const char* p = frame.data();
  size_t left = frame.size();
  // send() may accept less than it was offered; the rest must follow before the mutex is released,
  // or the next frame would land inside this one.
  while (left > 0) {
    int sent = ::send(socket_, p, left > (1 << 20) ? (1 << 20) : static_cast<int>(left), 0);
    if (sent <= 0) return false;
    p += sent;
    left -= static_cast<size_t>(sent);
  }
  return true;
}

bool WebSocket::SendText(std::string_view text) { return SendFrame(0x1, text); }

// Leaves the descriptor open, so a reader blocked in recv() wakes with an end or an error while
// socket_ is still valid.
void WebSocket::Shutdown(HANDLE) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  if (socket_ != INVALID_SOCKET) ::shutdown(socket_, SD_BOTH);
}

// Call this when no thread is inside ReadMessage, which uses socket_ and pending_ without the
// lock. Calling it twice is harmless.
void WebSocket::Close() {
  std::lock_guard<std::mutex> lock(sendMutex_);
  if (socket_ != INVALID_SOCKET) {
    ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  pending_.clear();
}

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' for missing bytes. The
// 16-byte handshake key makes five full groups and one single byte, so 24 characters ending in
// "==".
static std::string Base64Encode(const uint8_t* data, size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < n) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// xorshift32: masking keys only need to be unpredictable to proxies, and
// there is none on loopback.
static uint32_t NextMask(uint32_t* seed) {
  // The state must not be zero; a nonzero state never turns into zero.
  uint32_t x = *seed;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *seed = x;
  return x;
}

}  // namespace node
