// Text helpers of the JSON library: local (GBK) <-> UTF-16 with a fast path
// for ASCII, the number readers the tree's accessors share and member-name
// ordering. Internal to the library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zir {

// GBK (code page 936) to UTF-16 and back. ASCII runs are widened/narrowed
// directly; the rest goes through the shared code-page converter. The text
// ends at its first NUL, as the installer's C strings do.
std::u16string JsonLocalToWide(std::string_view local);
std::string JsonWideToLocal(std::u16string_view wide);

// Like _wtoi64: leading white space, an optional sign, decimal digits up to
// the first other character; saturates at the 64-bit limits on overflow.
int64_t ReadInt64(std::u16string_view text);
// Like StrToIntW (leading blanks, sign, digits; 0 when none), saturating at
// the 32-bit limits.
int32_t ReadInt32(std::u16string_view text);
// Like atof over the local text: the longest decimal prefix (blanks, sign,
// digits, fraction, exponent); 0.0 when there is none. Hexadecimal, "inf"
// and "nan" are not read, so both builds agree.
double ReadDouble(std::u16string_view text);

// Doubles outside the 64-bit range truncate to the nearest limit; NaN to 0.
int64_t TruncateToInt64(double value);

// Locale-aware, case-sensitive ordering of member names: lstrcmpW on
// Windows; on the host an equivalent that is stable across runs (letters
// compare case-blind first, lower case before upper on a tie).
int CompareNames(std::u16string_view a, std::u16string_view b);

}  // namespace zir
