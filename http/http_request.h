// HttpRequest: one HTTP or HTTPS request in one call, with defaults, forms,
// progress, an output file, cookies and its own redirect following.
//
// Result convention, shared by every caller:
//   empty bytes            failure (or a status outside 200..299 while
//                          requireSuccess holds; an empty body looks the same)
//   exactly one byte 0x01  the body was written to outputFile
//   anything else          the body
//
// No state is kept between calls; calls may run on several threads at once.
// libcurl must have been initialised (CurlGlobalInit) by start-up.
#pragma once
#ifdef _WIN32

#include <cstdint>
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
// A redirect chain longer than this is a loop: the request fails.
constexpr int kMaxRedirects = 30;
constexpr char kSavedToFile = 0x01;

constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/55.0.2883.87 Safari/537.36";
constexpr const char* kRefererPlaceholder = "{url}";

// Parameters 2 to 22 of a request, in their order, with their defaults.
// Callers name what they give: HttpRequest(url, {.timeoutMs = -1, .outputFile = path}).
// Out parameters are filled when not null.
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
