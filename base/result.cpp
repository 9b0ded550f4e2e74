/*
 * Builds failed results and turns a result into one log line; the codes are attached to a failure
 * afterwards through the chained setters.
 */
#include "result.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zir {

Result Result::Fail(std::string what, std::string path) {
  Result r;
  r.failed_ = true;
  r.what_ = std::move(what);
  r.path_ = std::move(path);
  return r;
}

Result Result::FailWithLastError(std::string what, std::string path) {
#ifdef _WIN32
  // Read before anything else here, as later calls may overwrite the thread's error.
  const uint32_t error = GetLastError();
#else
  const uint32_t error = 0;
#endif
  return Fail(std::move(what), std::move(path)).Win32(error);
}

std::string Result::Describe() const {
  if (ok()) return "ok";
  std::string line = what_ + " failed";
  if (!path_.empty()) line += ": " + path_;
  std::string codes;
  // Codes that are zero are left out; Win32 error 5 with HTTP 404 gives " (Win32 error 5, HTTP
  // 404)".
  auto add = [&codes](const std::string& part) { codes += (codes.empty() ? "" : ", ") + part; };
  if (win32_) add("Win32 error " + std::to_string(win32_));
  if (curl_) add("CURLcode " + std::to_string(curl_));
  if (http_) add("HTTP " + std::to_string(http_));
  if (code_) add("code " + std::to_string(code_));
  if (!codes.empty()) line += " (" + codes + ")";
  return line;
}

}  // namespace zir
