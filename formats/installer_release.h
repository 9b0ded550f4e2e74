// The published installer as the download server describes it: the record
// "ZIRadazev.release", signed by the publisher like the package list, and
// the build time every installer carries in its image. zir-publish writes
// the record from the installer it publishes; the self-update reads it.
//
// The record (ASCII, lines ended by "\n" or "\r\n"):
//   <MD5, 32 hexadecimal digits>          first, as in ZIRadazev.update
//   sha256 <64 hexadecimal digits>
//   size <bytes, decimal>
//   built <seconds since 1970-01-01 UTC, decimal>
// Lines of other names are passed over (a later publisher may add some);
// each of the four must be there exactly once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zir {

struct InstallerRelease {
  std::string md5;     // 32 lower-case hexadecimal digits
  std::string sha256;  // 64 lower-case hexadecimal digits
  uint64_t size = 0;
  int64_t builtAt = 0;  // the installer's build time, seconds since 1970 (UTC)
};

// A release of more than this is not an installer (and not a size to
// reserve a download for).
inline constexpr uint64_t kMaxInstallerBytes = uint64_t{1} << 30;

std::string FormatInstallerRelease(const InstallerRelease& release);
// False with `why` (one line) for anything that is not such a record.
bool ParseInstallerRelease(std::string_view text, InstallerRelease* release, std::string* why);

// The build time record in a program's image: the tag, then exactly
// kBuildTimeDigits decimal digits (seconds since 1970, zero-padded).
inline constexpr char kBuildTimeTag[] = "ZIRadazev-built-at:";
inline constexpr size_t kBuildTimeDigits = 12;
// Finds the one record in `image` (a program file): the tag followed by
// its digits; false with `why` when there is none or more than one.
bool FindBuildTime(std::string_view image, int64_t* seconds, std::string* why);

#ifdef _WIN32
// The build time of this program, from its record; 0 when the build has
// none (it then counts as older than any published installer).
int64_t ProgramBuildTime();
#endif

}  // namespace zir
