// HttpRequest: one HTTP or HTTPS request in one call, with defaults, forms,
// progress, an output file, cookies and its own redirect following.
//
// Result convention, shared by every caller:
//   empty bytes            failure (or a status outside 200..299 while
//                          requireSuccess holds; an empty body looks the same)
//   exactly one byte 0x01  the body was written to outputFile
//   anything else          the body
//
// Only HTTPS is spoken: an http:// URL, or a redirect that leaves HTTPS, is
// a failure (a bare host name gets https://). A build made with
// ZIR_ALLOW_PLAIN_HTTP (tests and benchmarks that need a plain baseline)
// also speaks plain HTTP. Without a proxy given, the user's Windows proxy
// settings apply.
//
// No state is kept between calls (unless the caller lends a kept handle,
// `connection`); calls may run on several threads at once.
// libcurl must have been initialised (CurlGlobalInit) by start-up.
#pragma once
#ifdef _WIN32

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "transfer_handle.h"

// Callers name only the parameters they give (designated initializers);
// GCC 12 would warn about every member left to its default.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace zir {

constexpr int32_t kDefaultTimeoutMs = 30000;
// A timeoutMs of -1 asks for the long download time-out (about 87 minutes).
constexpr int32_t kLongTimeoutMs = 5242000;
// Redirects followed at most; the answer after the last of them is the result.
constexpr int kMaxRedirects = 30;
// A server that does not answer the connection costs this, not a whole time-out.
constexpr int32_t kDefaultConnectTimeoutMs = 15000;
// A transfer slower than this many bytes a second for this many seconds has
// stalled and fails (a silent server would otherwise hold a volume download
// for the 87 minutes of the long time-out).
constexpr int32_t kDefaultLowSpeedBytes = 1024;
constexpr int32_t kDefaultLowSpeedSeconds = 60;
// Answers held in memory (the list, an MD5) are small; one larger than this
// is not what we asked for and fails the request.
constexpr int32_t kDefaultMaxBodyBytes = 16 << 20;
constexpr char kSavedToFile = 0x01;

constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/55.0.2883.87 Safari/537.36";
constexpr const char* kRefererPlaceholder = "{url}";

// The parameters of a request, in their order, with their defaults (the one
// place defaults live).
// Callers name what they give: HttpRequest(url, {.timeoutMs = -1, .outputFile = path}).
// Out parameters are filled when not null.
// Where a piece being written must end, shared by its transfer and
// whoever may shorten it.
struct PieceBound {
  std::mutex mutex;
  int64_t end = 0;       // no byte at or past this is written
  int64_t position = 0;  // where the transfer's next byte would land
  bool cut = false;      // the transfer reached a moved end and stopped there
  // Moves the end down to `at`, or only as far down as the bytes the
  // transfer already took; returns the new end.
  int64_t MoveEnd(int64_t at) {
    std::lock_guard<std::mutex> lock(mutex);
    end = std::max(at, position);
    return end;
  }
};

struct HttpRequestParams {
  int32_t post = 0;                   // nonzero sends POST
  std::string postData;               // POST body when no form is given
  int32_t timeoutMs = kDefaultTimeoutMs;  // connect and total; -1 = kLongTimeoutMs
  std::string requestHeaders;         // extra lines, "\r\n" separated
  std::string cookies;                // Cookie header value
  std::string userAgent;              // empty: kDefaultUserAgent
  bool followRedirects = true;
  bool noCache = true;                // fresh connection + no-cache headers
  bool requireSuccess = true;         // status outside 200..299 fails
  int32_t* statusCode = nullptr;      // out: status of the last exchange
  std::string* responseHeaders = nullptr;  // out: header block of the last exchange
  std::string* responseCookies = nullptr;  // out: completed Set-Cookie lines
  ProgressHandler progressHandler = nullptr;
  uintptr_t progressData = 0;
  std::string fileForm;               // "name=path,path2": multipart file fields
  std::string outputFile;             // body goes here instead of memory
  std::string referer;                // "{url}" = the request's own URL
  std::string* mergedCookies = nullptr;  // out: cookies + what the server set
  std::string proxy;
  std::string cookieFile;             // libcurl cookie store, read and written
  std::string dataForm;               // "name=value,name2=value2": multipart data fields
  int32_t connectTimeoutMs = kDefaultConnectTimeoutMs;  // timeoutMs bounds it too when smaller
  int32_t lowSpeedBytes = kDefaultLowSpeedBytes;        // below this many bytes a second...
  int32_t lowSpeedSeconds = kDefaultLowSpeedSeconds;    // ...for this long fails; 0 = no limit
  int32_t maxBodyBytes = kDefaultMaxBodyBytes;          // in-memory body; more fails the request
  // Continue outputFile from its current size: "Range: bytes=N-" is asked
  // for; a 206 from N is appended, any other success (the server ignored the
  // range) rewrites the file from the start, and an answer that is no
  // success leaves the file as it was (a 416 empties it, so the next attempt
  // starts over, unless the file already holds maxFileBytes: a range from
  // the end of the whole file has nothing to give). Progress then counts the
  // bytes already in the file too.
  bool resumeOutput = false;
  // outputFile never grows past this many bytes (what it kept included):
  // an answer that announces more is refused before its body, one that
  // sends more is cut there and fails. 0: no bound.
  int64_t maxFileBytes = 0;
  bool* overMaxFile = nullptr;        // out: the answer would have passed maxFileBytes
  // One piece of outputFile: its bytes from outputOffset up to and
  // including rangeLast are asked for ("Range: bytes=offset-last") and
  // written in place, the rest of the file left as it is. Only a 206 from
  // that offset is taken; any other answer fails the request, with
  // *rangeRefused set when it was a success that ignored the range.
  // -1: not so.
  int64_t outputOffset = -1;
  int64_t rangeLast = -1;
  bool* rangeRefused = nullptr;
  int64_t* pieceEnd = nullptr;  // out: the piece's offset plus the bytes written of it
  // The piece's end as another thread may move it down while the piece
  // comes (its rest given to another connection): nothing at or past it is
  // written, and reaching it ends the transfer. Null: rangeLast only.
  PieceBound* pieceBound = nullptr;
  // libcurl's receive buffer (0: the routine's own, 512 KiB); a piece also
  // gathers at most this much before writing.
  int32_t receiveBufferBytes = 0;
  // No body byte for this many milliseconds, from the start or since the
  // last one, ends the transfer (0: never). Unlike the low-speed limit it
  // never cuts a transfer that still moves, however slowly.
  int32_t stallMs = 0;
  bool* stalled = nullptr;            // out: the transfer was ended for it
  // out: why the transfer failed, as libcurl says it ("Couldn't connect to
  // server (CURLcode 7)"); empty when it did not fail in libcurl.
  std::string* transferError = nullptr;
  // A handle the caller keeps for several requests on its own thread: each
  // request goes over the connection an earlier one left open (with noCache
  // off), instead of a new TCP and TLS handshake per request. Null: a
  // handle of the request's own.
  TransferHandle* connection = nullptr;
};

std::string HttpRequest(const std::string& url, const HttpRequestParams& params = {});

// Exactly one exchange, libcurl's own redirect following off. Every out
// parameter given is filled once the exchange completed; `completed` tells
// whether it did (false: a setting refused, the output file not opened or
// the transfer failed, and the outputs were left alone).
std::string SingleTransfer(const std::string& url, const HttpRequestParams& params,
                           bool* completed = nullptr);

inline bool SavedToFile(const std::string& result) {
  return result.size() == 1 && result[0] == kSavedToFile;
}

}  // namespace zir

#endif  // _WIN32
