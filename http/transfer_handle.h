// TransferHandle: one libcurl easy handle with the three streams of a
// transfer (body, header block, upload data), each a TransferChannel that
// collects into a growable buffer unless a handler takes the stream over.
// MimeForm is its companion for multipart posts.
//
// A wrapper belongs to the thread that made it. Options answer libcurl's code
// unchanged (0 = success); texts are GBK byte strings, bytes travel in
// std::string / std::string_view with their own length.
#pragma once
#ifdef _WIN32

#include <cstdint>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "curl_api.h"

namespace zir {

// Handler signatures. User data is a pointer-sized value (32 bits here).
// write: received bytes -> bytes taken (anything else makes libcurl fail the transfer)
using WriteHandler = size_t (*)(const char* data, size_t count, uintptr_t userData);
// read: fill up to `room` bytes -> bytes supplied, 0 at the end
using ReadHandler = size_t (*)(char* destination, size_t room, uintptr_t userData);
// header: one received header line -> bytes taken
using HeaderHandler = size_t (*)(const char* data, size_t count);
// progress: 0 continues, anything else aborts with CURLE_ABORTED_BY_CALLBACK
using ProgressHandler = int (*)(uintptr_t userData, int64_t downloadTotal, int64_t downloaded,
                                int64_t uploadTotal, int64_t uploaded);

constexpr int32_t kTransferBufferInitial = 512;

// A growable zero-filled byte block. Sizes are 32-bit: growth that would not
// fit is refused, never wrapped.
struct TransferBuffer {
  explicit TransferBuffer(int32_t initialCapacity = kTransferBufferInitial);
  ~TransferBuffer();
  TransferBuffer(const TransferBuffer&) = delete;
  TransferBuffer& operator=(const TransferBuffer&) = delete;

  // Grows to 2 x (length + count) when needed. False (and nothing changed)
  // when the block cannot grow.
  bool Append(const void* bytes, size_t count);
  // Zeroes the bytes in use; length and position become 0, capacity stays.
  void Clear();

  char* data = nullptr;
  int32_t capacity = 0;
  int32_t length = 0;
  int32_t position = 0;  // upload read position
};

template <typename Handler>
struct TransferChannel {
  TransferBuffer buffer;
  Handler handler = nullptr;
  uintptr_t userData = 0;
  // Most bytes the buffer may hold; a chunk past it fails the transfer.
  int32_t limit = INT32_MAX;
};

struct ProgressBinding {
  ProgressHandler handler = nullptr;
  uintptr_t userData = 0;
};

class TransferHandle {
 public:
  // Creates the easy handle with following redirects and no-signal on.
  TransferHandle();
  ~TransferHandle();
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;

  CURL* RawHandle() const { return easy_; }
  // Takes over the easy handle, channels, progress binding and created flag
  // of the wrapper that owns `raw` (found through CURLINFO_PRIVATE). The
  // owner gives them up, so each is released exactly once.
  void Adopt(CURL* raw);
  // curl_easy_duphandle; the copy is not wrapped.
  CURL* Duplicate() const;

  CURLcode SetOptionInt(CURLoption option, intptr_t value);
  CURLcode SetOptionInt64(CURLoption option, int64_t value);
  CURLcode SetOptionText(CURLoption option, const std::string& text);
  CURLcode SetOptionBytes(CURLoption option, std::string_view bytes);
  CURLcode Perform();

  long InfoInt(CURLINFO info) const;          // 0 when not available
  double InfoDouble(CURLINFO info) const;     // 0 when not available
  std::string InfoText(CURLINFO info) const;  // empty when null
  CURLcode InfoTextList(CURLINFO info, std::vector<std::string>& out) const;
  CURLcode InfoPointerArray(CURLINFO info, std::vector<uintptr_t>& out) const;

  // curl_easy_reset, then fresh channels (handlers dropped), private pointer,
  // no-signal and following on again. The header list is kept but unset.
  void Reset();
  std::string Escape(const std::string& text) const;
  std::string Unescape(const std::string& text) const;
  bool Recreate(bool followRedirects = false, bool noSignal = false);
  // curl_easy_cleanup and the channels; the header list stays.
  void ReleaseHandle();

  std::string BodyBytes() const;
  std::string BodyText() const;  // up to the first zero byte
  std::string HeaderBytes() const;
  std::string HeaderText() const;
  bool SetUploadData(std::string_view bytes);
  void ClearBuffers();
  bool AppendUploadData(std::string_view bytes);
  TransferBuffer* UploadBuffer();
  // Bounds on what the body and header buffers collect. A chunk that would
  // pass its bound (or that the buffer cannot grow for) is refused, and
  // libcurl ends the transfer with a write error: a server cannot make us
  // hold an endless answer, and a cut answer never passes as a whole one.
  // New channels (Reset, Recreate) start unbounded again.
  void SetReceiveLimits(int32_t bodyBytes, int32_t headerBytes);

  CURLcode SetProgressHandler(ProgressHandler handler, uintptr_t userData);
  void SetWriteHandler(WriteHandler handler, uintptr_t userData);
  void SetReadHandler(ReadHandler handler, uintptr_t userData);
  void SetHeaderHandler(HeaderHandler handler);

  CURLcode SetUrl(const std::string& url);
  CURLcode SetProxy(const std::string& proxy);
  CURLcode SetCookieFile(const std::string& path);
  CURLcode SetCookieJar(const std::string& path);
  CURLcode SetCookieList(const std::string& line);
  CURLcode SetCookie(const std::string& cookies);
  CURLcode SetTimeoutsMs(std::optional<int32_t> connectMs = std::nullopt,
                         std::optional<int32_t> totalMs = std::nullopt);
  CURLcode SetTimeouts(std::optional<int32_t> connectSeconds = std::nullopt,
                       std::optional<int32_t> totalSeconds = std::nullopt);
  CURLcode SetPost(bool post);
  CURLcode SetPostBytes(std::string_view bytes);
  CURLcode SetPostText(const std::string& text);
  CURLcode SetFollowLocation(bool follow);
  CURLcode SetHeaders(const std::vector<std::string>& lines);
  CURLcode SetReferer(const std::string& referer);
  CURLcode SetUserAgent(const std::string& userAgent);
  CURLcode SetCertType(const std::string& type);
  CURLcode SetCaFile(const std::string& path);
  // Host verification is 2 unless verifyHost is given as false.
  CURLcode SetVerify(bool verifyPeer, std::optional<bool> verifyHost = std::nullopt);
  CURLcode SetClientCert(const std::string& path);
  CURLcode SetClientKey(const std::string& keyFile, const std::string& passPhrase,
                        const std::string& keyType = "PEM");
  CURLcode ClearAndPerform();

  long ResponseCode() const;
  double TotalTime() const;
  std::string EffectiveUrl() const;
  std::string RedirectUrl() const;
  std::string PrimaryIp() const;
  long PrimaryPort() const;
  std::string LocalIp() const;
  long LocalPort() const;
  int CookieList(std::vector<std::string>& out) const;

  // For tests: the channels' buffers as they are.
  const TransferBuffer* BodyBuffer() const { return write_ ? &write_->buffer : nullptr; }
  const TransferBuffer* HeaderBuffer() const { return header_ ? &header_->buffer : nullptr; }

 private:
  bool CreateEasy(bool followRedirects, bool noSignal);
  void BindChannels();

  CURL* easy_ = nullptr;
  std::unique_ptr<ProgressBinding> progress_;
  std::unique_ptr<TransferChannel<WriteHandler>> write_;
  std::unique_ptr<TransferChannel<ReadHandler>> read_;
  std::unique_ptr<TransferChannel<HeaderHandler>> header_;
  bool created_ = false;
  curl_slist* headerList_ = nullptr;
};

class MimeForm {
 public:
  MimeForm() = default;
  ~MimeForm();
  MimeForm(const MimeForm&) = delete;
  MimeForm& operator=(const MimeForm&) = delete;

  bool Create(CURL* easy);
  curl_mime* Mime() const { return mime_; }
  bool AddDataPart(const std::string& name, std::string_view data, const std::string& contentType = {});
  bool AddFilePart(const std::string& name, const std::string& path, const std::string& remoteName = {},
                   const std::string& contentType = {});

 private:
  curl_mime* mime_ = nullptr;
};

}  // namespace zir

#endif  // _WIN32
