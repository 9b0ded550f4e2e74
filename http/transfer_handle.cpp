// TransferHandle and MimeForm over the bound libcurl easy interface.
#include "transfer_handle.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace zir {

// Wraps a libcurl easy handle so that a transfer's body, header block and upload data pass through
// channels the wrapper owns. CreateEasy and Reset both end in BindChannels, which gives libcurl
// raw pointers to the channels; during Perform the static callbacks cast them back and either hand
// the bytes to a user handler or use the channel's buffer. The getters read those buffers until
// they are cleared or the channels are replaced. MimeForm builds multipart bodies against an easy
// handle and owns the form.
static size_t BodyCallback(char* data, size_t size, size_t count, void* user);
static size_t HeaderCallback(char* data, size_t size, size_t count, void* user);
static size_t UploadCallback(char* destination, size_t size, size_t count, void* user);
static int ProgressCallback(void* user, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                            curl_off_t uploaded);
static bool IsLongOption(CURLoption option);
static std::string BufferBytes(const TransferBuffer* buffer);
static std::string BufferText(const TransferBuffer* buffer);
template <typename Handler>
static bool Collect(TransferChannel<Handler>& channel, const char* data, size_t count);

// libcurl's option numbers: below 10000 the value is a long, above it a
// pointer (object, function) or, from 30000, a curl_off_t.
static const CURLoption kObjectOptionBase = 10000;
static const int32_t kMaxBuffer = std::numeric_limits<int32_t>::max();

// --- TransferBuffer ---

TransferBuffer::TransferBuffer(int32_t initialCapacity) {
  const int32_t wanted = initialCapacity > 0 ? initialCapacity : kTransferBufferInitial;
  data = static_cast<char*>(std::calloc(static_cast<size_t>(wanted), 1));
  // A failed allocation leaves capacity 0, so the next Append sees needed > capacity and tries to
  // allocate again.
  capacity = data ? wanted : 0;
}

TransferBuffer::~TransferBuffer() { std::free(data); }

// Makes room first and copies last, so a refused call leaves the buffer as it was. bytes must not
// point into this buffer's own block, because growing frees that block before the copy.
bool TransferBuffer::Append(const void* bytes, size_t count) {
  if (count == 0) return true;
  // Sizes are 32-bit: a chunk that would push the length past that range is
  // refused rather than wrapped into a small allocation.
  if (count > static_cast<size_t>(kMaxBuffer - length)) return false;
  const int32_t needed = length + static_cast<int32_t>(count);
  if (needed > capacity) {
    // Computed in 64 bits because doubling can pass the int32_t range: needed = 600 gives 1200,
    // while needed = 1,500,000,000 gives 3,000,000,000 and is cut to kMaxBuffer.
    const int64_t doubled = 2 * static_cast<int64_t>(needed);
    const int32_t grown = doubled > kMaxBuffer ? kMaxBuffer : static_cast<int32_t>(doubled);
    // calloc keeps the tail behind the copied bytes zero, and the old block is still intact if
    // this allocation fails.
    char* block = static_cast<char*>(std::calloc(static_cast<size_t>(grown), 1));
    if (!block) return false;
    if (data && capacity > 0) std::memcpy(block, data, static_cast<size_t>(capacity));
    std::free(data);
    data = block;
    capacity = grown;
  }
  std::memcpy(data + length, bytes, count);
  length = needed;
  return true;
}

// position goes back together with length; left behind, it would make UploadCallback skip the
// start of the next upload.
void TransferBuffer::Clear() {
  if (data && length > 0) std::memset(data, 0, static_cast<size_t>(length));
  length = 0;
  position = 0;
}

// --- callbacks ---

// A chunk past the channel's limit, or one the buffer cannot grow for, is
// not stored: the callback then answers 0 and libcurl fails the transfer
// rather than hand back an answer with a hole in it.
template <typename Handler>
static bool Collect(TransferChannel<Handler>& channel, const char* data, size_t count) {
  // A limit lowered after bytes were collected can make room negative, which must be caught before
  // the cast to size_t turns it into a huge number. With limit 1000 and length 900, room is 100,
  // so a chunk of 200 is refused whole and not cut to fit.
  const int32_t room = channel.limit - channel.buffer.length;  // both in 0..INT32_MAX
  if (room < 0 || count > static_cast<size_t>(room)) return false;
  return channel.buffer.Append(data, count);
}

static size_t BodyCallback(char* data, size_t size, size_t count, void* user) {
  auto* channel = static_cast<TransferChannel<WriteHandler>*>(user);
  const size_t n = size * count;
  // A handler replaces buffering altogether: nothing is stored, the channel's limit is not
  // applied, and the handler's count goes to libcurl as it is.
  if (channel->handler) return channel->handler(data, n, channel->userData);
  return Collect(*channel, data, n) ? n : 0;
}

// libcurl passes one header line per call. When redirects are followed, the lines of each response
// arrive here, so the buffer can hold several header blocks in a row.
static size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* channel = static_cast<TransferChannel<HeaderHandler>*>(user);
  const size_t n = size * count;
  if (channel->handler) return channel->handler(data, n);
  return Collect(*channel, data, n) ? n : 0;
}

// Hands the upload buffer out in slices, and a return of 0 marks the end of the upload. With
// length 100, position 60 and room for 64, left is 40, so 40 bytes go out and the next call
// returns 0.
static size_t UploadCallback(char* destination, size_t size, size_t count, void* user) {
  auto* channel = static_cast<TransferChannel<ReadHandler>*>(user);
  size_t n = size * count;
  if (channel->handler) return channel->handler(destination, n, channel->userData);
  TransferBuffer& buffer = channel->buffer;
  if (buffer.position >= buffer.length) return 0;
  const size_t left = static_cast<size_t>(buffer.length - buffer.position);
  if (n > left) n = left;
  std::memcpy(destination, buffer.data + buffer.position, n);
  buffer.position += static_cast<int32_t>(n);
  return n;
}

static int ProgressCallback(void* user, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                            curl_off_t uploaded) {
  auto* binding = static_cast<ProgressBinding*>(user);
  if (!binding || !binding->handler) return 0;
  return binding->handler(binding->userData, downloadTotal, downloaded, uploadTotal, uploaded);
}

static bool IsLongOption(CURLoption option) { return option < kObjectOptionBase; }

// --- TransferHandle ---

TransferHandle::TransferHandle() { created_ = CreateEasy(true, true); }

TransferHandle::~TransferHandle() {
  // Whatever is held goes, even when only Recreate made the handle.
  ReleaseHandle();
  // libcurl does not copy the list given to CURLOPT_HTTPHEADER, so it is freed after the easy
  // handle that points at it.
  if (headerList_ && Curl()) Curl()->slist_free_all(headerList_);
  headerList_ = nullptr;
}

// Expects easy_ to be empty, since the result of easy_init overwrites it; Recreate releases the
// old handle first for that reason.
bool TransferHandle::CreateEasy(bool followRedirects, bool noSignal) {
  const CurlApi* curl = Curl();
  if (!curl) return false;
  easy_ = curl->easy_init();
  if (!easy_) return false;
  // Adopt reads this pointer back to find the wrapper that owns a raw handle, so it has to name
  // the current owner; Reset and Adopt write it again.
  curl->easy_setopt(easy_, CURLOPT_PRIVATE, static_cast<void*>(this));
  if (noSignal) curl->easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  if (followRedirects) curl->easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  BindChannels();
  return true;
}

// Needs a live easy_ and a function table; both callers check this first. Replacing a channel
// destroys the old one with its buffer, handler and limit while libcurl still holds its address
// until the next easy_setopt, so this must not run during a transfer.
void TransferHandle::BindChannels() {
  const CurlApi* curl = Curl();
  write_ = std::make_unique<TransferChannel<WriteHandler>>();
  curl->easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &BodyCallback);
  curl->easy_setopt(easy_, CURLOPT_WRITEDATA, static_cast<void*>(write_.get()));
  header_ = std::make_unique<TransferChannel<HeaderHandler>>();
  curl->easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  curl->easy_setopt(easy_, CURLOPT_HEADERDATA, static_cast<void*>(header_.get()));
  read_ = std::make_unique<TransferChannel<ReadHandler>>();
  curl->easy_setopt(easy_, CURLOPT_READFUNCTION, &UploadCallback);
  curl->easy_setopt(easy_, CURLOPT_READDATA, static_cast<void*>(read_.get()));
}

// Drops what this wrapper holds, then moves the other wrapper's state in. The channels live on the
// heap behind unique_ptr, so their addresses survive the move and the data pointers libcurl
// already has stay valid. A null raw leaves this wrapper empty.
void TransferHandle::Adopt(CURL* raw) {
  // Without this check ReleaseHandle would clean up the very handle that is to be taken over.
  if (raw && raw == easy_) return;  // already ours
  ReleaseHandle();
  if (headerList_ && Curl()) Curl()->slist_free_all(headerList_);
  headerList_ = nullptr;
  created_ = false;
  if (!raw || !Curl()) return;
  char* owner = nullptr;
  // raw must be a live handle whose private pointer was set by a TransferHandle, because the value
  // is cast straight to that type.
  if (Curl()->easy_getinfo(raw, CURLINFO_PRIVATE, &owner) != CURLE_OK || !owner) return;
  TransferHandle* from = reinterpret_cast<TransferHandle*>(owner);
  // Ownership moves: the former owner keeps nothing it could release twice.
  easy_ = from->easy_;
  from->easy_ = nullptr;
  progress_ = std::move(from->progress_);
  write_ = std::move(from->write_);
  read_ = std::move(from->read_);
  header_ = std::move(from->header_);
  created_ = from->created_;
  from->created_ = false;
  Curl()->easy_setopt(easy_, CURLOPT_PRIVATE, static_cast<void*>(this));
}

// The caller owns the copy and has to clean it up through libcurl.
CURL* TransferHandle::Duplicate() const {
  return (Curl() && easy_) ? Curl()->easy_duphandle(easy_) : nullptr;
}

CURLcode TransferHandle::SetOptionInt(CURLoption option, intptr_t value) {
  if (!Curl()) return CURLE_FAILED_INIT;
  // easy_setopt takes variable arguments, so the type passed must be the one libcurl reads for
  // that option: CURLOPT_TIMEOUT (13) goes as a long, CURLOPT_HTTPHEADER (10023) as a pointer.
  if (IsLongOption(option)) return Curl()->easy_setopt(easy_, option, static_cast<long>(value));
  return Curl()->easy_setopt(easy_, option, reinterpret_cast<void*>(value));
}

// For options that read a curl_off_t. A long has 32 bits on Windows and could not carry sizes past
// 2 GB.
CURLcode TransferHandle::SetOptionInt64(CURLoption option, int64_t value) {
  if (!Curl()) return CURLE_FAILED_INIT;
  return Curl()->easy_setopt(easy_, option, static_cast<curl_off_t>(value));
}

// libcurl copies string options during the call, so a temporary text is fine. CURLOPT_POSTFIELDS
// is an exception that keeps the pointer, which is why SetPostBytes uses CURLOPT_COPYPOSTFIELDS.
CURLcode TransferHandle::SetOptionText(CURLoption option, const std::string& text) {
  if (!Curl()) return CURLE_FAILED_INIT;
  return Curl()->easy_setopt(easy_, option, text.c_str());
}

// Passes a pointer without length or closing zero, so libcurl must learn the size another way, as
// SetPostBytes arranges beforehand.
CURLcode TransferHandle::SetOptionBytes(CURLoption option, std::string_view bytes) {
  if (!Curl()) return CURLE_FAILED_INIT;
  return Curl()->easy_setopt(easy_, option, bytes.empty() ? nullptr : bytes.data());
}

// Blocks until the transfer ends, with the callbacks running inside the call. Buffers are not
// cleared first, so a second Perform adds its answer behind the first unless ClearBuffers ran in
// between.
CURLcode TransferHandle::Perform() {
  if (!Curl()) return CURLE_FAILED_INIT;
  return Curl()->easy_perform(easy_);
}

// info must be one of libcurl's long items, since easy_getinfo writes through the pointer by the
// item's own type. A 0 can be a real value or a failed query.
long TransferHandle::InfoInt(CURLINFO info) const {
  long value = 0;
  if (!Curl() || Curl()->easy_getinfo(easy_, info, &value) != CURLE_OK) return 0;
  return value;
}

double TransferHandle::InfoDouble(CURLINFO info) const {
  double value = 0;
  if (!Curl() || Curl()->easy_getinfo(easy_, info, &value) != CURLE_OK) return 0;
  return value;
}

std::string TransferHandle::InfoText(CURLINFO info) const {
  char* value = nullptr;
  if (!Curl() || Curl()->easy_getinfo(easy_, info, &value) != CURLE_OK || !value) return {};
  return value;
}

// out is replaced when a list comes back and keeps its old content otherwise, even if the code is
// CURLE_OK.
CURLcode TransferHandle::InfoTextList(CURLINFO info, std::vector<std::string>& out) const {
  if (!Curl()) return CURLE_FAILED_INIT;
  curl_slist* list = nullptr;
  const CURLcode code = Curl()->easy_getinfo(easy_, info, &list);
  if (list) {
    out.clear();
    for (curl_slist* item = list; item; item = item->next) out.emplace_back(item->data ? item->data : "");
    Curl()->slist_free_all(list);
  }
  return code;
}

// The record stays with libcurl and is not freed here; the values put in out are bare addresses
// that last no longer than the record.
CURLcode TransferHandle::InfoPointerArray(CURLINFO info, std::vector<uintptr_t>& out) const {
  if (!Curl()) return CURLE_FAILED_INIT;
  // The record libcurl hands out for such items (certificate chains).
  struct PointerRecord {
    int count;
    void** items;
  };
  PointerRecord* record = nullptr;
  const CURLcode code = Curl()->easy_getinfo(easy_, info, &record);
  if (record) {
    const int count = record->count > 0 ? record->count : 0;
    out.assign(static_cast<size_t>(count), 0);
    for (int i = 0; i < count && record->items; ++i) out[i] = reinterpret_cast<uintptr_t>(record->items[i]);
  }
  return code;
}

// easy_reset keeps connections and cookies but puts the options back to their defaults, so what
// the constructor set is set again here. Collected data and receive limits go with the old
// channels.
void TransferHandle::Reset() {
  const CurlApi* curl = Curl();
  if (!curl || !easy_) return;
  curl->easy_reset(easy_);
  // The reset cleared the progress callback: the binding has no user left.
  progress_.reset();
  curl->easy_setopt(easy_, CURLOPT_PRIVATE, static_cast<void*>(this));
  curl->easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  BindChannels();
}

std::string TransferHandle::Escape(const std::string& text) const {
  if (!Curl()) return {};
  // Length 0 makes libcurl measure the text itself. The result is libcurl's allocation and goes
  // back through its own free, since the library may use another heap than the program.
  char* escaped = Curl()->easy_escape(easy_, text.c_str(), 0);
  if (!escaped) return {};
  std::string result(escaped);
  Curl()->free(escaped);
  return result;
}

std::string TransferHandle::Unescape(const std::string& text) const {
  if (!Curl()) return {};
  int length = 0;
  char* plain = Curl()->easy_unescape(easy_, text.c_str(), 0, &length);
  if (!plain) return {};
  std::string result(plain);
  Curl()->free(plain);
  return result;
}

// Options set on the old handle are gone, and a header list still held in headerList_ is not
// attached to the new one until SetHeaders runs again.
bool TransferHandle::Recreate(bool followRedirects, bool noSignal) {
  if (easy_) ReleaseHandle();
  return CreateEasy(followRedirects, noSignal);
}

void TransferHandle::ReleaseHandle() {
  // Cleanup comes before the channels go, because libcurl still holds their raw addresses and may
  // run callbacks while it closes connections.
  if (easy_ && Curl()) Curl()->easy_cleanup(easy_);
  easy_ = nullptr;
  write_.reset();
  read_.reset();
  header_.reset();
  progress_.reset();
}

static std::string BufferBytes(const TransferBuffer* buffer) {
  if (!buffer || !buffer->data || buffer->length <= 0) return {};
  return std::string(buffer->data, static_cast<size_t>(buffer->length));
}

static std::string BufferText(const TransferBuffer* buffer) {
  if (!buffer || !buffer->data || buffer->length <= 0) return {};
  // The bound matters because a completely full block has no closing zero. The five bytes a, b,
  // zero, c, d give "ab".
  return std::string(buffer->data, strnlen(buffer->data, static_cast<size_t>(buffer->length)));
}

std::string TransferHandle::BodyBytes() const { return BufferBytes(BodyBuffer()); }
std::string TransferHandle::BodyText() const { return BufferText(BodyBuffer()); }
std::string TransferHandle::HeaderBytes() const { return BufferBytes(HeaderBuffer()); }
std::string TransferHandle::HeaderText() const { return BufferText(HeaderBuffer()); }

// bytes must not view the upload buffer itself, since Clear zeroes it before the copy. If Append
// then refuses, the earlier upload data is already gone.
bool TransferHandle::SetUploadData(std::string_view bytes) {
  if (!read_) return false;
  read_->buffer.Clear();
  return read_->buffer.Append(bytes.data(), bytes.size());
}

void TransferHandle::ClearBuffers() {
  if (read_) read_->buffer.Clear();
  if (write_) write_->buffer.Clear();
  if (header_) header_->buffer.Clear();
}

bool TransferHandle::AppendUploadData(std::string_view bytes) {
  if (!read_) return false;
  return read_->buffer.Append(bytes.data(), bytes.size());
}

TransferBuffer* TransferHandle::UploadBuffer() { return read_ ? &read_->buffer : nullptr; }

// A negative bound counts as 0, which refuses the first byte that arrives. The limits act in
// Collect, so they do not touch a stream that has a handler.
void TransferHandle::SetReceiveLimits(int32_t bodyBytes, int32_t headerBytes) {
  if (write_) write_->limit = bodyBytes < 0 ? 0 : bodyBytes;
  if (header_) header_->limit = headerBytes < 0 ? 0 : headerBytes;
}

CURLcode TransferHandle::SetProgressHandler(ProgressHandler handler, uintptr_t userData) {
  if (!Curl()) return CURLE_FAILED_INIT;
  progress_ = std::make_unique<ProgressBinding>(ProgressBinding{handler, userData});
  Curl()->easy_setopt(easy_, CURLOPT_XFERINFODATA, static_cast<void*>(progress_.get()));
  const CURLcode code = Curl()->easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
  // libcurl leaves progress reporting off by default; without this line the callback would not be
  // called.
  Curl()->easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  return code;
}

// A null handler returns the stream to buffering. Handlers live in the channel, so they have to be
// set again after Reset or Recreate.
void TransferHandle::SetWriteHandler(WriteHandler handler, uintptr_t userData) {
  if (!write_) return;
  write_->handler = handler;
  write_->userData = userData;
}

void TransferHandle::SetReadHandler(ReadHandler handler, uintptr_t userData) {
  if (!read_) return;
  read_->handler = handler;
  read_->userData = userData;
}

void TransferHandle::SetHeaderHandler(HeaderHandler handler) {
  if (header_) header_->handler = handler;
}

CURLcode TransferHandle::SetUrl(const std::string& url) { return SetOptionText(CURLOPT_URL, url); }
CURLcode TransferHandle::SetProxy(const std::string& proxy) { return SetOptionText(CURLOPT_PROXY, proxy); }
CURLcode TransferHandle::SetCookieFile(const std::string& path) { return SetOptionText(CURLOPT_COOKIEFILE, path); }
// libcurl writes the jar when the handle is cleaned up, so expect the file after ReleaseHandle and
// not after Perform.
CURLcode TransferHandle::SetCookieJar(const std::string& path) { return SetOptionText(CURLOPT_COOKIEJAR, path); }
CURLcode TransferHandle::SetCookieList(const std::string& line) { return SetOptionText(CURLOPT_COOKIELIST, line); }
CURLcode TransferHandle::SetCookie(const std::string& cookies) { return SetOptionText(CURLOPT_COOKIE, cookies); }

// A missing value leaves the current setting alone. In libcurl the millisecond and second options
// override each other, so of SetTimeoutsMs and SetTimeouts the later call wins.
CURLcode TransferHandle::SetTimeoutsMs(std::optional<int32_t> connectMs, std::optional<int32_t> totalMs) {
  CURLcode code = CURLE_OK;
  if (connectMs) code = SetOptionInt(CURLOPT_CONNECTTIMEOUT_MS, *connectMs);
  if (totalMs) code = SetOptionInt(CURLOPT_TIMEOUT_MS, *totalMs);
  return code;
}

CURLcode TransferHandle::SetTimeouts(std::optional<int32_t> connectSeconds, std::optional<int32_t> totalSeconds) {
  CURLcode code = CURLE_OK;
  if (connectSeconds) code = SetOptionInt(CURLOPT_CONNECTTIMEOUT, *connectSeconds);
  if (totalSeconds) code = SetOptionInt(CURLOPT_TIMEOUT, *totalSeconds);
  return code;
}

CURLcode TransferHandle::SetPost(bool post) { return SetOptionInt(CURLOPT_POST, post ? 1 : 0); }

CURLcode TransferHandle::SetPostBytes(std::string_view bytes) {
  // The size must be set before the body: CURLOPT_COPYPOSTFIELDS copies during the call and would
  // otherwise stop at the first zero byte.
  SetOptionInt(CURLOPT_POSTFIELDSIZE, static_cast<intptr_t>(bytes.size()));
  // An empty body still goes as "" rather than null: with null fields
  // libcurl would fetch the body from the read callback instead.
  if (bytes.empty()) return SetOptionText(CURLOPT_COPYPOSTFIELDS, std::string());
  return SetOptionBytes(CURLOPT_COPYPOSTFIELDS, bytes);
}

CURLcode TransferHandle::SetPostText(const std::string& text) { return SetPostBytes(text); }

CURLcode TransferHandle::SetFollowLocation(bool follow) {
  return SetOptionInt(CURLOPT_FOLLOWLOCATION, follow ? 1 : 0);
}

// libcurl keeps the pointer to the list, so headerList_ has to hold it while transfers use it.
// With no lines the option is set to null, which takes the custom headers off again.
CURLcode TransferHandle::SetHeaders(const std::vector<std::string>& lines) {
  const CurlApi* curl = Curl();
  if (!curl) return CURLE_FAILED_INIT;
  if (headerList_) curl->slist_free_all(headerList_);
  headerList_ = nullptr;
  for (const std::string& line : lines) {
    curl_slist* grown = curl->slist_append(headerList_, line.c_str());
    // slist_append returns null on failure and leaves the list as it was; storing that null would
    // lose the head and leak the lines added so far.
    if (grown) headerList_ = grown;
  }
  return SetOptionInt(CURLOPT_HTTPHEADER, reinterpret_cast<intptr_t>(headerList_));
}

CURLcode TransferHandle::SetReferer(const std::string& referer) { return SetOptionText(CURLOPT_REFERER, referer); }
CURLcode TransferHandle::SetUserAgent(const std::string& userAgent) {
  return SetOptionText(CURLOPT_USERAGENT, userAgent);
}
CURLcode TransferHandle::SetCertType(const std::string& type) { return SetOptionText(CURLOPT_SSLCERTTYPE, type); }
CURLcode TransferHandle::SetCaFile(const std::string& path) { return SetOptionText(CURLOPT_CAINFO, path); }

CURLcode TransferHandle::SetVerify(bool verifyPeer, std::optional<bool> verifyHost) {
  SetOptionInt(CURLOPT_SSL_VERIFYPEER, verifyPeer ? 1 : 0);
  // To libcurl, 2 means the certificate must match the host name and 0 skips that check. An unset
  // verifyHost gives 2 even when verifyPeer is false.
  return SetOptionInt(CURLOPT_SSL_VERIFYHOST, (verifyHost && !*verifyHost) ? 0 : 2);
}

CURLcode TransferHandle::SetClientCert(const std::string& path) { return SetOptionText(CURLOPT_SSLCERT, path); }

CURLcode TransferHandle::SetClientKey(const std::string& keyFile, const std::string& passPhrase,
                                      const std::string& keyType) {
  // Stops at the first refused option, so the key file is set only after its type and pass phrase
  // were accepted.
  CURLcode code = SetOptionText(CURLOPT_SSLKEYTYPE, keyType);
  if (code != CURLE_OK) return code;
  code = SetOptionText(CURLOPT_KEYPASSWD, passPhrase);
  if (code != CURLE_OK) return code;
  return SetOptionText(CURLOPT_SSLKEY, keyFile);
}

// The upload buffer is emptied as well, so this suits requests whose body comes from SetPostBytes
// or a read handler; data placed by SetUploadData needs a plain Perform.
CURLcode TransferHandle::ClearAndPerform() {
  ClearBuffers();
  return Perform();
}

long TransferHandle::ResponseCode() const { return InfoInt(CURLINFO_RESPONSE_CODE); }
double TransferHandle::TotalTime() const { return InfoDouble(CURLINFO_TOTAL_TIME); }
std::string TransferHandle::EffectiveUrl() const { return InfoText(CURLINFO_EFFECTIVE_URL); }
std::string TransferHandle::RedirectUrl() const { return InfoText(CURLINFO_REDIRECT_URL); }
std::string TransferHandle::PrimaryIp() const { return InfoText(CURLINFO_PRIMARY_IP); }
long TransferHandle::PrimaryPort() const { return InfoInt(CURLINFO_PRIMARY_PORT); }
std::string TransferHandle::LocalIp() const { return InfoText(CURLINFO_LOCAL_IP); }
long TransferHandle::LocalPort() const { return InfoInt(CURLINFO_LOCAL_PORT); }

// Goes through a local vector so that out keeps its content when there are no cookies; the
// returned 0 tells the caller.
int TransferHandle::CookieList(std::vector<std::string>& out) const {
  std::vector<std::string> entries;
  InfoTextList(CURLINFO_COOKIELIST, entries);
  if (!entries.empty()) out = entries;
  return static_cast<int>(entries.size());
}

// --- MimeForm ---

MimeForm::~MimeForm() {
  // The form must outlive a transfer that posts it, since libcurl reads the parts during Perform.
  if (mime_ && Curl()) Curl()->mime_free(mime_);
  mime_ = nullptr;
}

bool MimeForm::Create(CURL* easy) {
  if (!easy || !Curl()) return false;
  // A second Create starts an empty form; pointers obtained from Mime() before it are no longer
  // valid.
  if (mime_) Curl()->mime_free(mime_);
  mime_ = Curl()->mime_init(easy);
  return mime_ != nullptr;
}

bool MimeForm::AddDataPart(const std::string& name, std::string_view data, const std::string& contentType) {
  if (!mime_) return false;
  const CurlApi* curl = Curl();
  curl_mimepart* part = curl->mime_addpart(mime_);
  if (!part) return false;
  bool ok = true;
  // The call stands left of "&& ok" so that it runs even after an earlier failure, while ok stays
  // false. A part that failed remains in the form.
  if (!contentType.empty()) ok = curl->mime_type(part, contentType.c_str()) == CURLE_OK && ok;
  ok = curl->mime_name(part, name.c_str()) == CURLE_OK && ok;
  // The explicit size keeps zero bytes in data, and libcurl copies them. Empty data goes as ""
  // because a null pointer would mean a part without data.
  ok = curl->mime_data(part, data.empty() ? "" : data.data(), data.size()) == CURLE_OK && ok;
  return ok;
}

bool MimeForm::AddFilePart(const std::string& name, const std::string& path, const std::string& remoteName,
                           const std::string& contentType) {
  if (!mime_) return false;
  const CurlApi* curl = Curl();
  curl_mimepart* part = curl->mime_addpart(mime_);
  if (!part) return false;
  bool ok = true;
  if (!contentType.empty()) ok = curl->mime_type(part, contentType.c_str()) == CURLE_OK && ok;
  ok = curl->mime_name(part, name.c_str()) == CURLE_OK && ok;
  ok = curl->mime_filedata(part, path.c_str()) == CURLE_OK && ok;
  // mime_filedata has already set the remote name from the last component of path, so an override
  // must come after it.
  if (!remoteName.empty()) ok = curl->mime_filename(part, remoteName.c_str()) == CURLE_OK && ok;
  return ok;
}

}  // namespace zir
