// HttpRequest and SingleTransfer: one request in one call, with our own
// bounded redirect following on top of one libcurl exchange at a time.
#include "http_request.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "curl_api.h"
#include "handles.h"
#include "system_proxy.h"
#include "system_roots.h"
#include "text.h"
#include "url_text.h"

namespace zir {

static int32_t EffectiveTimeout(int32_t timeoutMs);
static bool SchemeAllowed(const std::string& url);
static std::string RedirectTarget(const std::string& currentUrl, const std::string& location);
static size_t FileWriter(const char* data, size_t count, uintptr_t userData);
static int WatchedProgress(uintptr_t userData, int64_t downloadTotal, int64_t downloaded, int64_t uploadTotal,
                           int64_t uploaded);
static void AddNoCacheLine(std::string& headers, const char* name, const char* line);
static void AddFormParts(MimeForm& form, const std::string& dataForm, const std::string& fileForm);
static bool SetCheckedUrl(TransferHandle& handle, const std::string& requestUrl);

static const char kNoCacheControl[] = "Cache-Control: no-cache";
static const char kNoCachePragma[] = "Pragma: no-cache";
// A file field given as a bare path is posted under this name.
static const char kDefaultFileField[] = "file";
// libcurl reads the socket in pieces of this size and waits for the socket
// between pieces. With its 16 KiB default each wait costs about a millisecond
// under Wine, which held a volume download to some 20 MB/s; 512 KiB (libcurl's
// largest) makes 32 times fewer waits. Memory stays one buffer per transfer.
static const int32_t kReceiveBufferSize = 512 * 1024;
// Body bytes gathered before one write to the output file. A quarter of a
// MiB already makes the writes few (four thousand for a GiB); each of the
// volume downloads that run side by side holds one.
static const size_t kOutputBatch = 256 * 1024;
// Locations of this scheme prefix are taken as they are.
static const char kAbsoluteScheme[] = "http";
// What may carry a request. Everything the installer fetches decides what
// it runs next (the list, the MD5s, a new installer), so nothing travels in
// the clear; libcurl is told the same, so no path around the check exists.
#ifdef ZIR_ALLOW_PLAIN_HTTP
static const char kAllowedProtocols[] = "http,https";
static const char* const kAllowedPrefixes[] = {"https://", "http://"};
#else
static const char kAllowedProtocols[] = "https";
static const char* const kAllowedPrefixes[] = {"https://"};
#endif
// The header block of one exchange, held in memory beside the body.
static const int32_t kMaxHeaderBytes = 1 << 20;
static const long kPartialContent = 206;
static const long kRangeNotSatisfiable = 416;

static int32_t EffectiveTimeout(int32_t timeoutMs) { return timeoutMs == -1 ? kLongTimeoutMs : timeoutMs; }

static bool SchemeAllowed(const std::string& url) {
  const std::string lower = LowerAscii(url.substr(0, 8));
  for (const char* prefix : kAllowedPrefixes)
    if (lower.rfind(prefix, 0) == 0) return true;
  return false;
}

namespace {
// The output file of one transfer. libcurl hands the body over in 16 KiB
// chunks; they are gathered into larger writes, since every WriteFile is a
// round trip to the file system (and under Wine to its server as well).
//
// A resumed file keeps what it holds until the answer's first body byte (or
// its end) shows the status: a 206 from the file's size is appended, another
// success rewrites the file, anything else passes the file by.
class OutputFile {
 public:
  // A piece at `offset` of a file others write other pieces of, at once.
  bool OpenPiece(const std::string& path, int64_t offset, int64_t last, size_t batch, const TransferHandle* handle,
                 PieceBound* bound) {
    bound_ = bound;
    file_.reset(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_.valid()) return false;
    handle_ = handle;
    limit_ = last + 1;
    kept_ = offset;
    position_ = offset;
    mode_ = Mode::kPiece;
    LARGE_INTEGER at{};
    at.QuadPart = offset;
    batch_ = batch;
    pending_.reserve(batch_);
    return SetFilePointerEx(file_.get(), at, nullptr, FILE_BEGIN) != FALSE;
  }
  // The answer to a piece was a success that ignored its range.
  bool RangeRefused() const { return rangeRefused_; }
  // Where the next body byte would land: for a piece, its offset plus what came.
  int64_t Position() const { return position_; }
  bool Open(const std::string& path, bool resume, int64_t limit, const TransferHandle* handle) {
    // Others may read the file while it grows, nobody else may write it.
    file_.reset(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            resume ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_.valid()) return false;
    handle_ = handle;
    limit_ = limit;
    mode_ = resume ? Mode::kUndecided : Mode::kWrite;
    if (resume) {
      LARGE_INTEGER size{};
      if (!GetFileSizeEx(file_.get(), &size)) return false;
      kept_ = size.QuadPart;
      // More than the whole file can hold is nothing to go on from.
      if (limit_ > 0 && kept_ > limit_ && !Truncate()) return false;
      position_ = kept_;
    }
    pending_.reserve(kOutputBatch);
    return true;
  }
  // The answer went past the bound (and was cut there).
  bool OverLimit() const { return overLimit_; }
  bool IsOpen() const { return file_.valid(); }
  // Bytes of the file that this transfer's body continues.
  int64_t Kept() const { return kept_; }
  // False when a write did not go through (or a resumed answer cannot be placed).
  bool Append(const char* data, size_t count) {
    if (mode_ == Mode::kPiece && !DecidePiece()) return false;
    if (mode_ == Mode::kUndecided && !Decide()) return false;
    if (mode_ == Mode::kPassBy) return true;
    // A piece shortened under way: what fits before its new end is kept,
    // the transfer ends there (the rest comes over another connection).
    bool shortened = false;
    if (bound_) {
      std::lock_guard<std::mutex> lock(bound_->mutex);
      const int64_t room = std::max<int64_t>(bound_->end - position_, 0);
      if (static_cast<int64_t>(count) > room) {
        count = static_cast<size_t>(room);
        shortened = true;
        bound_->cut = true;
      }
      bound_->position = position_ + static_cast<int64_t>(count);
    }
    if (shortened) {
      Keep(data, count);
      return false;
    }
    if (limit_ > 0 && static_cast<int64_t>(count) > limit_ - position_) {
      // Never a byte past the bound: what fits is kept, the transfer ends.
      overLimit_ = true;
      const size_t room = static_cast<size_t>(limit_ - position_);
      if (room > 0) Append(data, room);
      return false;
    }
    return Keep(data, count);
  }
  // After a completed exchange: an answer without a body decides as well.
  bool Finish() {
    if (mode_ == Mode::kPiece && !DecidePiece()) return false;
    if (mode_ == Mode::kUndecided && !Decide()) return false;
    return Flush();
  }
  bool Flush() {
    const bool ok = pending_.empty() || WriteAll(pending_.data(), pending_.size());
    pending_.clear();
    return ok;
  }
  void Close() { file_.reset(); }

 private:
  // Bytes taken: gathered, written once a batch is full.
  bool Keep(const char* data, size_t count) {
    position_ += static_cast<int64_t>(count);
    if (pending_.size() + count > batch_ && !Flush()) return false;
    if (count >= batch_) return WriteAll(data, count);
    pending_.insert(pending_.end(), data, data + count);
    return true;
  }
  enum class Mode { kUndecided, kWrite, kPassBy, kPiece };

  // A piece's answer must be the range asked for.
  bool DecidePiece() {
    const long status = handle_->ResponseCode();
    if (status == kPartialContent &&
        ContentRangeStart(HeaderField(handle_->HeaderText(), "Content-Range")) == kept_) {
      mode_ = Mode::kWrite;
      return true;
    }
    rangeRefused_ = status >= 200 && status < 300;
    return false;
  }

  bool Decide() {
    const long status = handle_->ResponseCode();
    if (status == kPartialContent) {
      // Only the rest we asked for fits behind what the file holds.
      if (kept_ > 0 && ContentRangeStart(HeaderField(handle_->HeaderText(), "Content-Range")) == kept_) {
        LARGE_INTEGER end{};
        mode_ = Mode::kWrite;
        return SetFilePointerEx(file_.get(), end, nullptr, FILE_END) != FALSE;
      }
      Truncate();  // a range we cannot place: the next attempt starts over
      return false;
    }
    if (status >= 200 && status < 300) {
      // The server sent the whole body (it ignores ranges, or the file was empty).
      mode_ = Mode::kWrite;
      return Truncate();
    }
    // The server has no rest to give: what the file holds does not match
    // it, unless the file is already as long as it can be (the caller checks
    // it as it is).
    if (status == kRangeNotSatisfiable && !(limit_ > 0 && kept_ == limit_)) Truncate();
    mode_ = Mode::kPassBy;
    return true;
  }
  bool Truncate() {
    LARGE_INTEGER start{};
    kept_ = 0;
    position_ = 0;
    return SetFilePointerEx(file_.get(), start, nullptr, FILE_BEGIN) && SetEndOfFile(file_.get());
  }
  bool WriteAll(const char* data, size_t count) {
    size_t done = 0;
    while (done < count) {
      DWORD written = 0;
      if (!WriteFile(file_.get(), data + done, static_cast<DWORD>(count - done), &written, nullptr) || written == 0)
        return false;
      done += written;
    }
    return true;
  }

  UniqueHandle file_;
  std::vector<char> pending_;
  const TransferHandle* handle_ = nullptr;
  Mode mode_ = Mode::kWrite;
  int64_t kept_ = 0;
  int64_t position_ = 0;  // where the next body byte lands in the file
  int64_t limit_ = 0;     // 0: no bound
  bool overLimit_ = false;
  bool rangeRefused_ = false;
  size_t batch_ = kOutputBatch;
  PieceBound* bound_ = nullptr;
};

// What watches a transfer's progress: the caller's handler, whose counts
// include the bytes a resumed file already held (as if the whole file came
// now), and the stall watch (the time of the last body byte).
struct ProgressWatch {
  ProgressHandler handler = nullptr;
  uintptr_t userData = 0;
  const OutputFile* resumed = nullptr;  // null: the counts are the answer's own
  DWORD stallMs = 0;                    // 0: no stall watch
  int64_t lastBytes = 0;
  DWORD lastTick = 0;
  bool stalled = false;
};
}  // namespace

// A chunk that cannot be written answers 0, so libcurl stops with a write
// error instead of the request reporting a truncated file as saved.
static size_t FileWriter(const char* data, size_t count, uintptr_t userData) {
  return reinterpret_cast<OutputFile*>(userData)->Append(data, count) ? count : 0;
}

// libcurl calls this at least once a second, also while nothing arrives,
// so a silent server is seen within a second of the stall limit.
static int WatchedProgress(uintptr_t userData, int64_t downloadTotal, int64_t downloaded, int64_t uploadTotal,
                           int64_t uploaded) {
  auto* watch = reinterpret_cast<ProgressWatch*>(userData);
  if (watch->stallMs > 0) {
    const DWORD now = GetTickCount();
    if (downloaded != watch->lastBytes) {
      watch->lastBytes = downloaded;
      watch->lastTick = now;
    } else if (now - watch->lastTick >= watch->stallMs) {
      watch->stalled = true;
      return 1;
    }
  }
  if (!watch->handler) return 0;
  const int64_t kept = watch->resumed ? watch->resumed->Kept() : 0;
  return watch->handler(watch->userData, downloadTotal > 0 ? downloadTotal + kept : downloadTotal, downloaded + kept,
                        uploadTotal, uploaded);
}

static void AddNoCacheLine(std::string& headers, const char* name, const char* line) {
  if (FindText(headers, name) != std::string::npos) return;
  if (!headers.empty()) headers += "\r\n";
  headers += line;
}

static void AddFormParts(MimeForm& form, const std::string& dataForm, const std::string& fileForm) {
  // The part results are not checked: a field libcurl refuses is left out
  // and the rest of the form still goes.
  for (const std::string& field : SplitText(dataForm, ",")) {
    const std::vector<std::string> pieces = SplitText(field, "=");
    if (pieces.size() >= 2) form.AddDataPart(pieces[0], pieces[1]);
  }
  for (const std::string& field : SplitText(fileForm, ",")) {
    const std::vector<std::string> pieces = SplitText(field, "=");
    if (pieces.size() == 1) {
      form.AddFilePart(kDefaultFileField, pieces[0]);
    } else if (pieces.size() >= 2) {
      form.AddFilePart(pieces[0], pieces[1]);
    }
  }
}

// Opens the output file of a transfer and tells libcurl what to ask for:
// a piece at its offset, the rest of a resumed file, or the whole body.
static bool OpenOutput(OutputFile& output, TransferHandle& handle, const HttpRequestParams& params,
                       const std::string& outputFile, bool piece, bool resume, int32_t receiveBuffer) {
  if (piece) {
    // Several pieces come at once: each gathers what its receive buffer holds.
    const size_t batch = std::min<size_t>(kOutputBatch, static_cast<size_t>(receiveBuffer));
    if (!output.OpenPiece(outputFile, params.outputOffset, params.rangeLast, batch, &handle, params.pieceBound))
      return false;
    handle.SetWriteHandler(&FileWriter, reinterpret_cast<uintptr_t>(&output));
    const std::string range = std::to_string(params.outputOffset) + "-" + std::to_string(params.rangeLast);
    return handle.SetOptionText(CURLOPT_RANGE, range) == CURLE_OK;
  }
  if (!output.Open(outputFile, resume, params.maxFileBytes, &handle)) return false;
  handle.SetWriteHandler(&FileWriter, reinterpret_cast<uintptr_t>(&output));
  // libcurl refuses an answer whose announced length is past the bound
  // (no body of one answer can be longer than the whole file); the writer
  // holds to it for answers that announce nothing or lie.
  if (params.maxFileBytes > 0 && handle.SetOptionInt64(CURLOPT_MAXFILESIZE_LARGE, params.maxFileBytes) != CURLE_OK)
    return false;
  // libcurl sends "Range: bytes=N-".
  const std::string range = std::to_string(output.Kept()) + "-";
  return !(resume && output.Kept() > 0 && handle.SetOptionText(CURLOPT_RANGE, range) != CURLE_OK);
}

// The URL, the protocols it and its redirects may use, and the checks of
// the server's certificate. False when the handle cannot be held to them.
static bool SetCheckedUrl(TransferHandle& handle, const std::string& requestUrl) {
  if (!SchemeAllowed(requestUrl)) return false;
  if (handle.SetUrl(requestUrl) != CURLE_OK) return false;
  // A libcurl that cannot be held to these protocols is not used at all.
  if (handle.SetOptionText(CURLOPT_PROTOCOLS_STR, kAllowedProtocols) != CURLE_OK ||
      handle.SetOptionText(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols) != CURLE_OK)
    return false;
  handle.SetVerify(true, true);
  // Café filters often block the revocation servers, and Schannel would then
  // refuse every certificate; the chain and the host name are still checked.
  handle.SetOptionInt(CURLOPT_SSL_OPTIONS, CURLSSLOPT_REVOKE_BEST_EFFORT);
  if (!SchannelChecksPeers()) {
    // This Schannel would take any certificate: let libcurl check chain and
    // host name itself against the same Root store. The bundle lives as long
    // as the process: no handle needs its own copy (300 KB each).
    const std::string& roots = SystemRootBundle();
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    handle.SetOptionInt(CURLOPT_CAINFO_BLOB, reinterpret_cast<intptr_t>(&blob));
  }
  return true;
}

// What became of a piece, for the caller.
static void ReportPiece(const HttpRequestParams& params, const OutputFile& output) {
  if (params.rangeRefused) *params.rangeRefused = output.RangeRefused();
  if (params.pieceEnd) *params.pieceEnd = output.Position();
}

std::string SingleTransfer(const std::string& url, const HttpRequestParams& params, bool* completed) {
  if (completed) *completed = false;
  if (params.overMaxFile) *params.overMaxFile = false;
  if (params.stalled) *params.stalled = false;
  if (params.rangeRefused) *params.rangeRefused = false;
  // The form must outlive the transfer handle: declared first, destroyed last.
  MimeForm form;
  std::optional<TransferHandle> ownHandle;
  if (!params.connection) ownHandle.emplace();
  TransferHandle& handle = params.connection ? *params.connection : *ownHandle;
  // A kept handle starts from its defaults; its open connections stay.
  if (params.connection) handle.Reset();

  const std::string requestUrl = NormaliseUrl(url);
  if (!SetCheckedUrl(handle, requestUrl)) return {};

  const std::string fileForm = TrimText(params.fileForm);
  if (params.post != 0) {
    if (handle.SetPost(true) != CURLE_OK) return {};
    if (params.dataForm.empty() && fileForm.empty() && handle.SetPostBytes(params.postData) != CURLE_OK) return {};
  }
  std::string proxy = TrimText(params.proxy);
  if (proxy.empty()) proxy = SystemProxyFor(requestUrl);
  if (!proxy.empty()) {
    handle.SetProxy(proxy);
    // The header block stays the server's own, without the proxy's answer to CONNECT.
    handle.SetOptionInt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1);
  }
  const std::string cookieFile = TrimText(params.cookieFile);
  if (!cookieFile.empty()) {
    handle.SetCookieJar(cookieFile);
    handle.SetCookieFile(cookieFile);
  }
  std::string headers = TrimText(params.requestHeaders);
  const int32_t timeoutMs = EffectiveTimeout(params.timeoutMs);
  // libcurl takes the shorter of the two for connecting; 0 (no time-out) leaves the connect bound alone.
  handle.SetTimeoutsMs(params.connectTimeoutMs, timeoutMs);
  if (params.lowSpeedSeconds > 0) {
    handle.SetOptionInt(CURLOPT_LOW_SPEED_LIMIT, params.lowSpeedBytes);
    handle.SetOptionInt(CURLOPT_LOW_SPEED_TIME, params.lowSpeedSeconds);
  }
  handle.SetReceiveLimits(params.maxBodyBytes, kMaxHeaderBytes);
  const std::string cookies = TrimText(params.cookies);
  if (!cookies.empty()) handle.SetCookie(cookies);
  // Redirects are ours to follow, so cookies and the hop count stay in hand.
  handle.SetFollowLocation(false);
  const int32_t receiveBuffer = params.receiveBufferBytes > 0 ? params.receiveBufferBytes : kReceiveBufferSize;
  handle.SetOptionInt(CURLOPT_BUFFERSIZE, receiveBuffer);
  if (params.noCache) {
    handle.SetOptionInt(CURLOPT_FRESH_CONNECT, 1);
    AddNoCacheLine(headers, "Cache-Control", kNoCacheControl);
    AddNoCacheLine(headers, "Pragma", kNoCachePragma);
  }
  if (FindText(headers, "Referer") == std::string::npos && !params.referer.empty())
    handle.SetReferer(params.referer == kRefererPlaceholder ? requestUrl : params.referer);
  handle.SetUserAgent(params.userAgent.empty() ? std::string(kDefaultUserAgent) : params.userAgent);
  if (!headers.empty()) handle.SetHeaders(SplitText(headers, "\r\n"));
  if (!params.dataForm.empty() || !fileForm.empty()) {
    if (!form.Create(handle.RawHandle())) return {};
    AddFormParts(form, params.dataForm, fileForm);
    handle.SetOptionInt(CURLOPT_MIMEPOST, reinterpret_cast<intptr_t>(form.Mime()));
  }

  OutputFile output;
  const std::string outputFile = TrimText(params.outputFile);
  const bool piece = params.outputOffset >= 0 && params.rangeLast >= params.outputOffset && !outputFile.empty();
  const bool resume = params.resumeOutput && !outputFile.empty() && !piece;
  if (!outputFile.empty() && !OpenOutput(output, handle, params, outputFile, piece, resume, receiveBuffer)) return {};
  ProgressWatch watch{params.progressHandler, params.progressData, resume ? &output : nullptr,
                      static_cast<DWORD>(std::max<int32_t>(params.stallMs, 0)), 0, GetTickCount()};
  if (params.progressHandler || watch.stallMs > 0)
    handle.SetProgressHandler(&WatchedProgress, reinterpret_cast<uintptr_t>(&watch));

  const CURLcode performed = handle.Perform();
  if (performed != CURLE_OK) {
    if (params.transferError) {
      const char* text = Curl() ? Curl()->easy_strerror(performed) : nullptr;
      *params.transferError = std::string(text ? text : "libcurl error") + " (CURLcode " +
                              std::to_string(static_cast<int>(performed)) + ")";
    }
    output.Flush();  // what did arrive stays on disk, for a resumed attempt to go on from
    if (params.overMaxFile) *params.overMaxFile = output.OverLimit() || performed == CURLE_FILESIZE_EXCEEDED;
    if (params.stalled) *params.stalled = watch.stalled;
    ReportPiece(params, output);
    return {};
  }
  const bool wroteFile = output.IsOpen();
  // The last gathered bytes must reach the file before it counts as saved.
  const bool finished = !wroteFile || output.Finish();
  ReportPiece(params, output);
  if (!finished) return {};
  output.Close();

  const std::string headerText = handle.HeaderText();
  const std::string setCookies = CollectSetCookies(headerText, requestUrl);
  const int32_t status = static_cast<int32_t>(handle.ResponseCode());
  if (params.responseHeaders) *params.responseHeaders = headerText;
  if (params.responseCookies) *params.responseCookies = setCookies;
  if (params.mergedCookies) *params.mergedCookies = MergeCookies(params.cookies, ParseSetCookies(setCookies));
  if (params.statusCode) *params.statusCode = status;
  if (completed) *completed = true;

  if (params.requireSuccess && (status < 200 || status >= 300)) return {};
  if (wroteFile) return std::string(1, kSavedToFile);
  return handle.BodyBytes();
}

// Where a Location leads from the current (normalised) URL.
static std::string RedirectTarget(const std::string& currentUrl, const std::string& location) {
  if (LowerAscii(location.substr(0, 4)) == kAbsoluteScheme) return location;
  if (location.compare(0, 2, "//") == 0) {
    const size_t scheme = currentUrl.find("//");
    return currentUrl.substr(0, scheme == std::string::npos ? 0 : scheme) + location;
  }
  if (location[0] == '/') {
    // Scheme and host: up to the first "/" from the 9th character on.
    const size_t path = currentUrl.find('/', 8);
    return currentUrl.substr(0, path) + location;
  }
  const size_t last = currentUrl.rfind('/');
  return currentUrl.substr(0, last == std::string::npos ? 0 : last) + "/" + location;
}

std::string HttpRequest(const std::string& url, const HttpRequestParams& params) {
  HttpRequestParams exchange = params;
  exchange.timeoutMs = EffectiveTimeout(params.timeoutMs);
  int32_t status = 0;
  std::string headers, setCookies, merged;
  exchange.statusCode = &status;
  exchange.responseHeaders = &headers;
  exchange.responseCookies = &setCookies;
  exchange.mergedCookies = &merged;

  std::string currentUrl = url;
  // Hop 0 is the request itself; kMaxRedirects redirects may follow it.
  for (int hop = 0;; ++hop) {
    bool completed = false;
    std::string result = SingleTransfer(currentUrl, exchange, &completed);
    if (!completed) return {};
    // The caller's outputs describe the last exchange, as each hop overwrites them.
    if (params.statusCode) *params.statusCode = status;
    if (params.responseHeaders) *params.responseHeaders = headers;
    if (params.responseCookies) *params.responseCookies = setCookies;
    if (params.mergedCookies) *params.mergedCookies = merged;

    if (!params.followRedirects || std::to_string(status)[0] != '3') return result;
    const std::string location = HeaderField(headers, "Location");
    // Past the bound the chain is a loop (or close enough to one): the last
    // answer stands, as for a redirect without a location.
    if (location.empty() || hop >= kMaxRedirects) return result;

    // A target that leaves HTTPS is refused by the next exchange.
    currentUrl = RedirectTarget(NormaliseUrl(currentUrl), location);
    // The next hop is a plain GET carrying the cookies this answer set.
    exchange.post = 0;
    exchange.postData.clear();
    exchange.fileForm.clear();
    exchange.dataForm.clear();
    exchange.cookies = merged;
  }
}

}  // namespace zir
