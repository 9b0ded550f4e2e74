// Proxy lists and bypass lists of the Windows proxy settings.
#include "proxy_text.h"

#include <vector>

namespace zir {

static std::vector<std::string_view> ListEntries(std::string_view list, std::string_view separators);
static char Lower(char c);
static bool EqualsNoCase(std::string_view a, std::string_view b);
static bool WildcardMatch(std::string_view pattern, std::string_view text);
static bool IsLoopback(std::string_view host);

static const char kDirect[] = "direct";
static const char kSocksKey[] = "socks";
// Windows' SOCKS proxies speak version 4; libcurl needs that said.
static const char kSocksScheme[] = "socks4://";
static const char kLocalNames[] = "<local>";
static const char kKeepLoopback[] = "<-loopback>";

// The views point into the text behind `list`, so that text must outlive them. Empty stretches are
// dropped: "a;; b" split at ';' and ' ' gives "a" and "b".
static std::vector<std::string_view> ListEntries(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> entries;
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find_first_of(separators, at);
    const size_t stop = end == std::string_view::npos ? list.size() : end;
    if (stop > at) entries.push_back(list.substr(at, stop - at));
    at = stop + 1;
  }
  return entries;
}

// Folds ASCII letters only, independent of the locale; other bytes compare as they are.
static char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

static bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// '*' matches any run; the last star is retried one character further on a
// mismatch, so the cost stays within pattern length x text length.
static bool WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for an empty run, and `resume` marks where the text after it begins.
      // With "*.lan" and "a.lan.lan", the first ".lan" matches but text is left over, so the run
      // grows until the last ".lan" ends the text.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && Lower(pattern[p]) == Lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over here means the text ended too early: "10.*" does not match "10".
  return p == pattern.size();
}

static bool IsLoopback(std::string_view host) {
  return EqualsNoCase(host, "localhost") || EqualsNoCase(host, "loopback") || host.substr(0, 4) == "127." ||
         host == "::1" || host == "[::1]";
}

std::string ProxyFromList(std::string_view list, std::string_view scheme) {
  std::string_view plain, socks;
  for (std::string_view entry : ListEntries(list, "; \t\r\n")) {
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (plain.empty() && !EqualsNoCase(entry, kDirect)) plain = entry;
      continue;
    }
    const std::string_view key = entry.substr(0, equals), value = entry.substr(equals + 1);
    // An entry such as "https=" counts as absent, so a plain or socks entry can still serve the
    // scheme.
    if (value.empty()) continue;
    // Returns at once, while plain and socks entries wait for the end of the list. That makes
    // order irrelevant between them: "h:80;https=h2:443" gives "h2:443" for https.
    if (EqualsNoCase(key, scheme)) return std::string(value);
    if (socks.empty() && EqualsNoCase(key, kSocksKey)) socks = value;
  }
  if (!plain.empty()) return std::string(plain);
  if (!socks.empty()) return socks.find("://") == std::string_view::npos ? kSocksScheme + std::string(socks)
                                                                          : std::string(socks);
  return {};
}

bool ProxyBypassed(std::string_view host, std::string_view bypass) {
  bool keepLoopback = false;
  for (std::string_view entry : ListEntries(bypass, ";, \t\r\n")) {
    if (EqualsNoCase(entry, kKeepLoopback)) {
      // Only noted here, since the loopback rule is applied after the whole list. An entry that
      // matches a loopback name still exempts it.
      keepLoopback = true;
      continue;
    }
    if (EqualsNoCase(entry, kLocalNames)) {
      // A name without a dot is local, such as "fileserver". The colon test keeps out IPv6
      // addresses, which may have no dot either.
      if (!host.empty() && host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos)
        return true;
      continue;
    }
    const size_t scheme = entry.find("://");
    if (scheme != std::string_view::npos) entry = entry.substr(scheme + 3);
    // "host:port": the port is not matched. An address in brackets keeps its colons.
    const size_t colon = entry.rfind(':');
    // A single colon marks a port, so "a.lan:80" becomes "a.lan" while "fe80::1" stays whole.
    if (colon != std::string_view::npos && entry.find(':') == colon) entry = entry.substr(0, colon);
    if (!entry.empty() && WildcardMatch(entry, host)) return true;
  }
  return !keepLoopback && IsLoopback(host);
}

}  // namespace zir
