// The result of one step, with the reason when it failed: what was being
// done, on which path or URL, and the code the system or library gave (a
// Win32 error, a CURLcode, an HTTP status, the archiver's answer). A failure
// is named once, where it happens; callers pass it up unchanged or wrap it
// with what they were doing.
#pragma once

#include <cstdint>
#include <string>

namespace zir {

class Result {
 public:
  Result() = default;  // success
  static Result Ok() { return Result(); }
  // A failure: `what` names the step ("copy", "extract", ...), `path` the
  // file, folder or URL it concerned.
  static Result Fail(std::string what, std::string path = std::string());
  // A failure with the calling thread's GetLastError() (Windows builds).
  static Result FailWithLastError(std::string what, std::string path = std::string());

  Result& Win32(uint32_t error) { win32_ = error; return *this; }
  Result& Curl(int code) { curl_ = code; return *this; }
  Result& Http(int32_t status) { http_ = status; return *this; }
  Result& Code(int32_t code) { code_ = code; return *this; }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& what() const { return what_; }
  const std::string& path() const { return path_; }
  uint32_t win32() const { return win32_; }
  int curl() const { return curl_; }
  int32_t http() const { return http_; }
  int32_t code() const { return code_; }

  // One line for a log: "copy failed: D:\tavrin\a.dll (Win32 error 32)";
  // "ok" for a success.
  std::string Describe() const;

 private:
  bool failed_ = false;
  std::string what_;
  std::string path_;
  uint32_t win32_ = 0;
  int curl_ = 0;
  int32_t http_ = 0;
  int32_t code_ = 0;
};

}  // namespace zir
