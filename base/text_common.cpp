// Path routines and UTF-8 <-> UTF-16 conversion: no platform calls.
#include "text.h"

#include "gbk.h"
#include "name_rules.h"

namespace zir {

// Removes one backslash at most, so a doubled one leaves the other.
std::string StripTrailingBackslash(std::string_view path) {
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return std::string(path);
}

std::string EnsureTrailingBackslash(std::string_view path) {
  std::string out(path);
  if (out.empty() || out.back() != '\\') out.push_back('\\');
  return out;
}

// Drops the last component. A GBK trail byte can be 0x5C ('\\'), so the
// scan walks lead/trail pairs from the start instead of searching backwards.
std::string ParentFolder(std::string_view path) {
  // "D:\a\b\" and "D:\a\b" both give "D:\a\". Empty stays empty, but a text with no separator,
  // such as "a", gives a lone backslash.
  if (path.empty()) return std::string();
  std::string stripped = StripTrailingBackslash(path);
  size_t lastSep = std::string::npos;
  for (size_t i = 0; i < stripped.size(); i = NextGbkCharacter(stripped, i))
    if (stripped[i] == '\\' && IsSingleByteAt(stripped, i)) lastSep = i;
  std::string parent = lastSep == std::string::npos ? std::string() : stripped.substr(0, lastSep);
  return EnsureTrailingBackslash(parent);
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  // Stepping by whole characters keeps a trail byte in the range of 'A' to 'Z' from being changed,
  // which would turn the pair into another character.
  for (size_t i = 0; i < out.size(); i = NextGbkCharacter(out, i)) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + 32);
  }
  return out;
}

bool IsContainedRelativePath(std::string_view path, bool allowTrailingBackslash, unsigned codePage) {
  std::u16string wide;
  if (path.empty() || !LocalToWideStrict(path, codePage, wide)) return false;
  std::u16string_view rest(wide);
  if (rest.front() == u'\\' || rest.front() == u'/') return false;
  // Only one is taken off: "a\\" still ends in an empty component, which IsWritableName refuses.
  if (allowTrailingBackslash && rest.back() == u'\\') rest.remove_suffix(1);
  if (rest.empty()) return false;
  for (;;) {
    const size_t end = rest.find(u'\\');
    // On the last component `end` is npos, so substr takes all that is left. "a\..\b" passes "a"
    // and fails at "..".
    if (!IsWritableName(rest.substr(0, end))) return false;
    if (end == std::u16string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}

std::string WideToUtf8(std::u16string_view w) {
  std::string out;
  // Three bytes per unit is the upper bound: a surrogate pair is two units but only four bytes.
  out.reserve(w.size() * 3);
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second unit is consumed
      // here, hence the extra step of i.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // U+20AC becomes E2 82 AC: the top 4 bits, then 6 and 6.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u16string Utf8ToWide(std::string_view s) {
  std::u16string out;
  // Enough for any input, since no byte yields more than one unit; four bytes make at most a pair.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else { out.push_back(0xFFFD); ++i; continue; }
    // A sequence cut off by the end of the text gives one U+FFFD for everything left, and the
    // conversion stops.
    if (i + len > s.size()) { out.push_back(0xFFFD); break; }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (t & 0x3F);
    }
    // Besides broken sequences this refuses surrogates, values above U+10FFFF and overlong forms:
    // C0 80 would decode to 0, which one byte can hold.
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
        (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) {
      out.push_back(0xFFFD);
      // Only the lead byte is skipped, so the bytes after it are read afresh: E2 41 42 gives
      // U+FFFD, 'A', 'B'.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // The reverse of the pairing in WideToUtf8: 0x1F600 leaves 0xF600, split into D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// Goes through UTF-16; when LocalToWide fails it gives an empty text, and so does this.
std::string LocalToUtf8(std::string_view local, unsigned codePage) {
  return WideToUtf8(LocalToWide(local, codePage));
}

}  // namespace zir
