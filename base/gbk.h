// The one walk over GBK text (code page 936, the café servers' ANSI code
// page): a lead byte 0x81..0xFE owns the byte after it, whatever that byte
// is. Trail bytes include letters, '\\' (0x5C) and '|', so a search for a
// separator or a letter must step character by character, never byte by byte.
#pragma once

#include <cstddef>
#include <string_view>

namespace zir {

inline bool IsGbkLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
inline bool IsGbkTrail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

// The index just past the character that starts at `at`: two bytes for a
// lead byte with a byte after it, one otherwise (a lead byte at the very end
// stands alone).
inline size_t NextGbkCharacter(std::string_view text, size_t at) {
  return IsGbkLead(static_cast<unsigned char>(text[at])) && at + 1 < text.size() ? at + 2 : at + 1;
}

// True when the character at `at` is a single byte (ASCII or a lone byte),
// so it may be compared with '\\', ':' or a letter.
inline bool IsSingleByteAt(std::string_view text, size_t at) { return NextGbkCharacter(text, at) == at + 1; }

}  // namespace zir
