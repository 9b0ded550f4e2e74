// URL pieces and cookie texts: pure byte-string functions, GBK aware.
#include "url_text.h"

#include <algorithm>
#include <set>

#include "gbk.h"

namespace zir {

// Cuts URLs, cookie lines and header fields out of byte strings that may hold two-byte GBK
// characters. FindText, FindLastText and TrimText step from one character boundary to the next, so
// a trail byte that equals an ASCII letter is not mistaken for one; the URL and cookie functions
// build on them. CollectSetCookies turns a header block into completed cookie lines,
// ParseSetCookies reduces such lines to "name=value" pairs, and MergeCookies joins the result with
// an older string. The functions work on their arguments alone and keep no changing state.
static bool MatchesAt(std::string_view text, size_t at, std::string_view needle, bool caseSensitive);
static char FoldAscii(char c);
static bool IsSpaceAt(std::string_view text, size_t at, size_t* width);
static bool EndsWith(std::string_view text, std::string_view tail);
static std::string DropTrailingSemicolon(std::string text);
static std::string CookieName(std::string_view piece);
static bool CookieMatchesUrl(std::string_view value, std::string_view host, std::string_view directory);
static std::string CookieValue(std::string_view cookies, std::string_view name);

// The cookie attributes ParseSetCookies never turns into pairs.
static const char* const kCookieAttributes = "|path|domain|expires|max-age|secure|httponly|size|";
static const char kFullWidthSpace[] = "\xA1\xA1";
// A URL's host always starts after "scheme://" (at the 9th character for
// "https://", which covers "http://" too).
static const int kAfterScheme = 9;

static char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// `at` is a character boundary of text. Trail bytes compare exactly; only
// single-byte characters fold their case.
static bool MatchesAt(std::string_view text, size_t at, std::string_view needle, bool caseSensitive) {
  if (at + needle.size() > text.size()) return false;
  // Tells whether byte j is the second half of a character. GBK trail bytes can have the values of
  // ASCII letters, and folding those would make two different characters equal.
  bool trail = false;
  for (size_t j = 0; j < needle.size(); ++j) {
    const char t = text[at + j];
    const char n = needle[j];
    if (trail || caseSensitive) {
      if (t != n) return false;
    } else if (FoldAscii(t) != FoldAscii(n)) {
      return false;
    }
    // A trail byte is not tested as a lead even if its value would fit. A lead at the very end of
    // text has no partner and counts as a single byte.
    trail = !trail && IsGbkLead(static_cast<unsigned char>(t)) && at + j + 1 < text.size();
  }
  return true;
}

size_t FindText(std::string_view text, std::string_view needle, size_t from, bool caseSensitive) {
  if (needle.empty() || needle.size() > text.size()) return std::string_view::npos;
  // Starts at 0 and not at from, because a walk from the start is what shows where characters
  // begin. A from inside a character takes effect at the next boundary.
  for (size_t i = 0; i + needle.size() <= text.size(); i = NextGbkCharacter(text, i)) {
    if (i >= from && MatchesAt(text, i, needle, caseSensitive)) return i;
  }
  return std::string_view::npos;
}

size_t FindLastText(std::string_view text, std::string_view needle, bool caseSensitive) {
  size_t found = std::string_view::npos;
  if (needle.empty() || needle.size() > text.size()) return found;
  // Runs forward and keeps the last hit: going backwards, a lead byte could not be told from a
  // trail byte.
  for (size_t i = 0; i + needle.size() <= text.size(); i = NextGbkCharacter(text, i)) {
    if (MatchesAt(text, i, needle, caseSensitive)) found = i;
  }
  return found;
}

// at must lie inside text. width is written only when a space is found, so it has meaning only
// after true. Tabs and line breaks do not count as spaces.
static bool IsSpaceAt(std::string_view text, size_t at, size_t* width) {
  if (text[at] == ' ') {
    *width = 1;
    return true;
  }
  if (at + 1 < text.size() && text[at] == kFullWidthSpace[0] && text[at + 1] == kFullWidthSpace[1]) {
    *width = 2;
    return true;
  }
  return false;
}

std::string TrimText(std::string_view text) {
  size_t begin = 0;
  size_t width = 0;
  while (begin < text.size() && IsSpaceAt(text, begin, &width)) begin += width;
  // Walk forward so a trail byte 0xA1 is never taken for half a full-width space.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    const size_t next = NextGbkCharacter(text, i);
    // end moves behind each character that is not a space, so inner spaces survive: for "a b " it
    // stops at 3. Text made of spaces alone leaves end at begin and gives an empty string.
    if (!IsSpaceAt(text, i, &width) || width != next - i) end = next;
    i = next;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> SplitText(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t begin = 0;
  for (;;) {
    const size_t at = FindText(text, separator, begin, true);
    if (at == std::string_view::npos) {
      // Empty pieces between separators are kept, but nothing is added after a closing separator:
      // "a;;b;" gives "a", "" and "b".
      if (begin < text.size()) pieces.emplace_back(text.substr(begin));
      break;
    }
    pieces.emplace_back(text.substr(begin, at - begin));
    begin = at + separator.size();
  }
  return pieces;
}

std::string TextBetween(std::string_view text, std::string_view left, std::string_view right, int start,
                        bool caseSensitive, bool fromEnd, int mode) {
  if (text.empty()) return {};
  const auto whole = [&] { return mode == kBetweenWhole ? std::string(text) : std::string(); };
  // start is 1-based; 1, 0 and negative values all mean the beginning.
  const size_t from = start > 1 ? static_cast<size_t>(start - 1) : 0;
  // 0-based: a = where left starts, d = its length, e = where right starts.
  size_t a = from;
  if (!left.empty()) {
    a = FindText(text, left, from, caseSensitive);
    if (a == std::string_view::npos) return whole();
  }
  const size_t d = left.size();
  size_t e = text.size();
  if (!right.empty()) {
    size_t found = std::string_view::npos;
    if (fromEnd) {
      found = FindLastText(text, right, caseSensitive);
      // A last right marker at or before the left one cannot close the piece, so it counts as
      // missing.
      if (found != std::string_view::npos && found <= a) found = std::string_view::npos;
    } else {
      found = FindText(text, right, a + d, caseSensitive);
    }
    if (found == std::string_view::npos) {
      if (mode == kBetweenToEnd) {
        found = text.size();
      } else {
        return whole();
      }
    }
    e = found;
  }
  // Without a left marker the piece begins at the start of the text; start then decides only from
  // where right is looked for.
  if (left.empty()) a = 0;
  // Besides the empty piece this catches a right marker that overlaps left, where the unsigned e -
  // a - d would wrap.
  if (e <= a + d) return {};
  return std::string(text.substr(a + d, e - a - d));
}

std::string NormaliseUrl(std::string_view url) {
  std::string out;
  // A bare host gets the secure scheme: a setting written as "host/path"
  // must never send the list and the installer in the clear.
  if (url.substr(0, 4) != "http") out = "https://";
  out.append(url);
  if (FindText(out, "/", kAfterScheme - 1, true) == std::string::npos && (out.empty() || out.back() != '/'))
    out.push_back('/');
  return out;
}

std::string UrlHost(std::string_view url, bool stripPort) {
  std::string host = TextBetween(url, "//", "/", 1, false, false, kBetweenWhole);
  if (host.empty() || !stripPort) return host;
  const size_t colon = FindText(host, ":", 0, true);
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string UrlDirectory(std::string_view url) {
  std::string directory = TextBetween(url, "/", "/", kAfterScheme, false, true, kBetweenToEnd);
  return directory.empty() ? std::string("/") : directory;
}

static bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string CollectSetCookies(std::string_view headers, std::string_view url) {
  static const std::string_view kMarker = "Set-Cookie:";
  const std::string host = UrlHost(url);
  const std::string directory = UrlDirectory(url);
  std::string result;
  size_t pos = 0;
  for (;;) {
    const size_t found = FindText(headers, kMarker, pos, false);
    if (found == std::string_view::npos) break;
    std::string line = "Set-Cookie: ";
    line += TrimText(TextBetween(headers, kMarker, "\r\n", static_cast<int>(found + 1)));
    // Moving past the start of this marker is enough for the next search to find the following
    // one.
    pos = found + 5;
    if (FindText(line, "domain") == std::string::npos) {
      if (!EndsWith(line, ";")) line += "; ";
      line += "domain=" + host;
    }
    if (FindText(line, "path") == std::string::npos) {
      if (!EndsWith(line, ";")) line += "; ";
      line += "path=" + directory;
    }
    if (!result.empty()) result += "\r\n";
    result += line;
  }
  return result;
}

// Cookie paths start with "/" while our directories do not ("a/b", or "/"
// for the root), so compare them without the leading "/": Path=/ then
// covers every directory, as browsers treat it.
static bool CookieMatchesUrl(std::string_view value, std::string_view host, std::string_view directory) {
  // A cookie without a domain gives an empty text here and so fails against a real host, while one
  // without a path matches any directory.
  const std::string domain = TextBetween(value, "domain=", ";", 1, false, false, kBetweenToEnd);
  if (!domain.empty() && domain[0] == '.') {
    if (!EndsWith(host, domain)) return false;
  } else if (host != domain) {
    return false;
  }
  const std::string pathText = TextBetween(value, "path=", ";", 1, false, false, kBetweenToEnd);
  std::string_view path = pathText;
  std::string_view dir = directory == "/" ? std::string_view() : directory;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  return dir.substr(0, path.size()) == path;
}

// An empty filterUrl accepts the cookies of all hosts. With a filter, lines for another host or
// path are dropped before their pairs are read. "Set-Cookie: id=7; domain=h.com; path=a/b" comes
// out as "id=7"; with a name given, the value alone is returned.
std::string ParseSetCookies(std::string_view lines, std::string_view filterUrl, std::string_view name) {
  const std::string filter = TrimText(filterUrl);
  std::string host, directory;
  if (!filter.empty()) {
    const std::string url = NormaliseUrl(filter);
    host = UrlHost(url);
    directory = UrlDirectory(url);
  }
  std::string result;
  for (const std::string& line : SplitText(lines, "\r\n")) {
    std::string value = TrimText(TextBetween(line, "Set-Cookie:", ""));
    if (!EndsWith(value, ";")) value += ";";
    if (!filter.empty() && !CookieMatchesUrl(value, host, directory)) continue;
    std::string pairs;
    for (const std::string& rawPiece : SplitText(value, ";")) {
      const std::string piece = TrimText(rawPiece);
      if (piece.empty()) continue;
      const std::vector<std::string> parts = SplitText(piece, "=");
      if (parts.size() != 2) continue;
      const std::string pairName = TrimText(parts[0]);
      // The bars around the name make this a whole-name test: "|age|" is not found inside
      // "|max-age|".
      if (FindText(kCookieAttributes, "|" + pairName + "|") != std::string::npos) continue;
      if (!pairs.empty()) pairs += "; ";
      pairs += pairName + "=" + TrimText(parts[1]);
    }
    if (pairs.empty()) continue;
    if (!result.empty()) result += "; ";
    result += pairs;
  }
  result = DropTrailingSemicolon(TrimText(result));
  if (!name.empty()) return CookieValue(result, name);
  return result;
}

// The value of cookie `name` in a "a=1; b=2" string. The name must start a
// pair: "b" must not be found inside "ab=1".
static std::string CookieValue(std::string_view cookies, std::string_view name) {
  const std::string key = std::string(name) + "=";
  // For name "b" in "ab=1; b=2" the key is first found at 1, where an "a" stands before it, so the
  // search goes on. The hit at 6 has a space and then ";" before it and gives "2".
  for (size_t at = FindText(cookies, key); at != std::string::npos; at = FindText(cookies, key, at + 1)) {
    size_t before = at;
    while (before > 0 && cookies[before - 1] == ' ') --before;
    if (before == 0 || cookies[before - 1] == ';')
      return TextBetween(cookies, key, ";", static_cast<int>(at + 1), false, false, kBetweenToEnd);
  }
  return {};
}

static std::string DropTrailingSemicolon(std::string text) {
  if (!text.empty() && text.back() == ';') text.pop_back();
  return text;
}

// The name of a cookie piece "name=value"; a piece without "=" is named by
// all of itself.
static std::string CookieName(std::string_view piece) {
  const size_t eq = FindText(piece, "=", 0, true);
  return TrimText(eq == std::string_view::npos ? piece : piece.substr(0, eq));
}

// Newer cookies come first and win; older ones follow if their name is not taken. "id=1; lang=en"
// merged with a newer "id=2" gives "id=2; lang=en".
std::string MergeCookies(std::string_view older, std::string_view newer) {
  const std::string old = DropTrailingSemicolon(TrimText(older));
  std::string merged = DropTrailingSemicolon(TrimText(newer));
  if (old.empty()) return merged;
  if (merged.empty()) return old;
  // Compare whole names: an old "id" must survive a new "sid".
  std::set<std::string> newNames;
  for (const std::string& piece : SplitText(merged, ";")) {
    const std::string trimmed = TrimText(piece);
    if (!trimmed.empty()) newNames.insert(CookieName(trimmed));
  }
  for (const std::string& piece : SplitText(old, ";")) {
    const std::string trimmed = TrimText(piece);
    if (trimmed.empty()) continue;
    const std::string cookieName = CookieName(trimmed);
    if (newNames.count(cookieName)) continue;
    merged += "; " + trimmed;
  }
  return merged;
}

std::string HeaderField(std::string_view headers, std::string_view name) {
  if (name.empty()) return {};
  size_t line = 0;
  while (line < headers.size()) {
    const size_t end = headers.find('\n', line);
    const size_t stop = end == std::string_view::npos ? headers.size() : end;
    std::string_view text = headers.substr(line, stop - line);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // The size test comes first so that the index stays inside the line. The colon right behind
    // the name rules out longer names, and matching from 0 rules out "Content-Range" when "Range"
    // is asked for. The first matching line wins.
    if (text.size() > name.size() && text[name.size()] == ':' && MatchesAt(text, 0, name, false))
      return TrimText(text.substr(name.size() + 1));
    line = stop + 1;
  }
  return {};
}

long long ContentRangeStart(std::string_view value) {
  static const std::string_view kUnit = "bytes ";
  if (value.size() <= kUnit.size() || !MatchesAt(value, 0, kUnit, false)) return -1;
  size_t at = kUnit.size();
  while (at < value.size() && value[at] == ' ') ++at;
  // Up to 18 digits: no position a file can have overflows.
  long long start = 0;
  size_t digits = 0;
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9' && digits < 18; ++at, ++digits)
    start = start * 10 + (value[at] - '0');
  // A longer number stops the loop after 18 digits with another digit next instead of "-", so it
  // is refused and not cut short.
  if (digits == 0 || at >= value.size() || value[at] != '-') return -1;
  return start;
}

}  // namespace zir
