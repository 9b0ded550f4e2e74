// Text helpers of the JSON library.
#include "json_text.h"

#include <cmath>
#include <cstdlib>

#include "gbk.h"
#include "text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zir {

static bool IsCRuntimeSpace(char16_t c);
static bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Package lists are megabytes of mostly ASCII: widening those bytes directly
// and handing only the GBK runs to the converter keeps parsing fast. A run
// ends at an ASCII byte that is not the trail of a double-byte pair, which is
// where a GBK decoder starts afresh anyway, so the result is the converter's.
std::u16string JsonLocalToWide(std::string_view local) {
  const size_t nul = local.find('\0');
  if (nul != std::string_view::npos) local = local.substr(0, nul);
  // A GBK text never has more characters than bytes.
  std::u16string out(local.size(), u'\0');
  char16_t* write = out.data();
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(local.data());
  size_t i = 0;
  while (i < local.size()) {
    if (bytes[i] < 0x80) {
      *write++ = bytes[i++];
      continue;
    }
    const size_t start = i;
    while (i < local.size() && bytes[i] >= 0x80) i = NextGbkCharacter(local, i);
    const std::u16string run = LocalToWide(local.substr(start, i - start), kGbkCodePage);
    const size_t room = static_cast<size_t>(out.data() + out.size() - write);
    const size_t n = run.size() < room ? run.size() : room;
    run.copy(write, n);
    write += n;
  }
  out.resize(static_cast<size_t>(write - out.data()));
  return out;
}

std::string JsonWideToLocal(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  size_t i = 0;
  while (i < wide.size()) {
    if (wide[i] < 0x80) {
      out.push_back(static_cast<char>(wide[i]));
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < wide.size() && wide[i] >= 0x80) ++i;
    out += WideToLocal(wide.substr(start, i - start), kGbkCodePage);
  }
  return out;
}

int64_t ReadInt64(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && IsCRuntimeSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // Accumulate as a negative number: its range is one larger.
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    const int digit = text[i] - u'0';
    if (value < (INT64_MIN + digit) / 10) {
      saturated = true;
      break;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? INT64_MIN : INT64_MAX;
  if (negative) return value;
  return value == INT64_MIN ? INT64_MAX : -value;
}

int32_t ReadInt32(std::u16string_view text) {
  const int64_t wide = ReadInt64(text);
  if (wide > INT32_MAX) return INT32_MAX;
  if (wide < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(wide);
}

double ReadDouble(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && IsCRuntimeSpace(text[i])) ++i;
  const size_t start = i;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
  size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == u'.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0.0;
  size_t end = i;
  if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == u'+' || text[j] == u'-')) ++j;
    if (j < text.size() && IsDigit(text[j])) {
      while (j < text.size() && IsDigit(text[j])) ++j;
      end = j;
    }
  }
  char small[64];
  std::string large;
  char* buffer = small;
  const size_t length = end - start;
  if (length >= sizeof(small)) {
    large.resize(length);
    buffer = large.data();
  }
  for (size_t k = 0; k < length; ++k) buffer[k] = static_cast<char>(text[start + k]);
  buffer[length] = '\0';
  return std::strtod(buffer, nullptr);
}

int64_t TruncateToInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

#ifdef _WIN32
int CompareNames(std::u16string_view a, std::u16string_view b) {
  // lstrcmpW is CompareStringW in the user's locale; this form takes lengths.
  const int r = CompareStringW(LOCALE_USER_DEFAULT, 0, reinterpret_cast<const wchar_t*>(a.data()),
                               static_cast<int>(a.size()), reinterpret_cast<const wchar_t*>(b.data()),
                               static_cast<int>(b.size()));
  return r == 0 ? 0 : r - CSTR_EQUAL;
}
#else
static char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + 32 : c; }

int CompareNames(std::u16string_view a, std::u16string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = FoldAscii(a[i]), y = FoldAscii(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Same letters: lower case sorts before upper case, as in the Windows locales.
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? -1 : 1;
  }
  return 0;
}
#endif

static bool IsCRuntimeSpace(char16_t c) { return c == u' ' || (c >= 0x09 && c <= 0x0D); }


}  // namespace zir
