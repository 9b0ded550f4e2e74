// The package list's release stamp ("time") and expiry ("expires"), and the
// text of the installed-release record: how they are read, ordered and
// written. The installer and the publisher tool (tools/zir-publish) share it,
// so what one publishes as newer the other takes as newer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zir {

// A stamp longer than this is no number anybody publishes.
inline constexpr size_t kMaxStampDigits = 32;
// "expires" fits a signed 64-bit count of milliseconds.
inline constexpr size_t kMaxExpiryDigits = 18;

enum class StampOrder { kOlder, kSame, kNewer, kUnordered };

// Whether `stamp` can be ordered: a whole decimal number, digits only, no
// leading zero, at most kMaxStampDigits. zir-publish writes yyyymmddHHMMSS
// in UTC, which grows with time; a publisher who picks stamps must keep them
// growing (zir-publish refuses one that does not).
bool IsOrderedStamp(std::string_view stamp);

// How `candidate` stands to `installed`: equal texts are the same release
// whatever they hold; otherwise both must be ordered stamps, compared as
// numbers, or the answer is kUnordered.
StampOrder CompareStamps(std::string_view candidate, std::string_view installed);

// "expires": Unix time in milliseconds as 1 to kMaxExpiryDigits decimal
// digits. False for anything else (sign, space, fraction, empty).
bool ParseUnixMs(std::string_view text, int64_t& ms);

// The release an installation holds: the accepted list's stamp and the
// channel it came from.
struct ReleaseRecord {
  std::string time;
  std::string channel;
};

// The record as stored: "time=<stamp>\r\nchannel=<channel>\r\n".
std::string ReleaseRecordText(const ReleaseRecord& record);

// Reads a stored record. False (record untouched) unless the text is
// exactly the two lines, each value a non-empty plain name (letters,
// digits, '-', '_').
bool ParseReleaseRecord(std::string_view text, ReleaseRecord& record);

}  // namespace zir
