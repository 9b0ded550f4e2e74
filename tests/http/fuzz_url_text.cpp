// Fuzzes the URL and cookie texts with arbitrary bytes (GBK lead bytes at the
// end, markers cut in half, huge start positions). Checks the invariants the
// web request routine relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy_text.h"
#include "url_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: flags and mode; then three texts separated by 0x00.
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view parts[3];
  for (auto& part : parts) {
    const size_t zero = rest.find('\0');
    part = rest.substr(0, zero);
    rest = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
  }
  const std::string_view text = parts[0], left = parts[1], right = parts[2];
  const int start = static_cast<int>(flags >> 3) - 2;
  const std::string between = zir::TextBetween(text, left, right, start, flags & 1, flags & 2, (flags >> 2) % 3);
  if (between.size() > text.size()) __builtin_trap();
  if (!between.empty() && text.find(between) == std::string_view::npos) __builtin_trap();

  const std::string url = zir::NormaliseUrl(text);
  if (zir::NormaliseUrl(url) != url) __builtin_trap();  // normalising twice changes nothing
  (void)zir::UrlHost(url, flags & 4);
  (void)zir::UrlDirectory(url);
  const std::string lines = zir::CollectSetCookies(text, url);
  const std::string cookies = zir::ParseSetCookies(lines, (flags & 8) ? url : std::string(), left);
  const std::string merged = zir::MergeCookies(right, cookies);
  // Each kept old cookie costs its own bytes plus "; ".
  if (merged.size() > 3 * right.size() + cookies.size()) __builtin_trap();
  const std::string trimmed = zir::TrimText(text);
  if (zir::TrimText(trimmed) != trimmed) __builtin_trap();
  // Header blocks, ranges and proxy texts come from servers and settings.
  const std::string field = zir::HeaderField(text, left);
  if (field.size() > text.size()) __builtin_trap();
  if (zir::ContentRangeStart(field) < -1) __builtin_trap();
  const std::string proxy = zir::ProxyFromList(text, left);
  if (proxy.size() > text.size() + 9) __builtin_trap();  // at most "socks4://" added
  (void)zir::ProxyBypassed(left, right);
  for (const std::string& piece : zir::SplitText(text, right)) {
    if (piece.size() > text.size()) __builtin_trap();
  }
  return 0;
}
