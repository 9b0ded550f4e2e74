/*
 * Reads and writes the text record of an installer release, and finds the build time embedded in a
 * program image. A record is a bare MD5 line followed by named lines, which the parser takes in
 * any order. Record and image numbers both go through ParseDecimal, whose digit limit makes the
 * casts to int64_t fit. Results are handed out only on success; a failure gives its reason through
 * `why`, which may be null.
 */
#include "formats/installer_release.h"

#include <cstring>

#include "text.h"

namespace zir {

constexpr size_t kMd5Digits = 32;
constexpr size_t kSha256Digits = 64;
// 2^63 has 19 digits: more could overflow.
constexpr size_t kMaxDecimalDigits = 18;

static bool IsHex(std::string_view text, size_t digits);
static bool ParseDecimal(std::string_view text, uint64_t* value);

static bool IsHex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Digits only: a sign, a space or empty text fails, while leading zeros pass. The largest value is
// eighteen nines, below 2^63. On failure `value` stays as it was.
static bool ParseDecimal(std::string_view text, uint64_t* value) {
  if (text.empty() || text.size() > kMaxDecimalDigits) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

std::string FormatInstallerRelease(const InstallerRelease& release) {
  return LowerAscii(release.md5) + "\nsha256 " + LowerAscii(release.sha256) + "\nsize " + std::to_string(release.size) +
         "\nbuilt " + std::to_string(release.builtAt) + "\n";
}

bool ParseInstallerRelease(std::string_view text, InstallerRelease* release, std::string* why) {
  InstallerRelease parsed;
  bool haveSha256 = false, haveSize = false, haveBuilt = false;
  size_t lineNumber = 0;
  std::string problem;
  while (!text.empty() && problem.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still read, and a final newline adds no empty line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++lineNumber;
    if (lineNumber == 1) {
      if (!IsHex(line, kMd5Digits)) problem = "the first line is not an MD5";
      parsed.md5 = LowerAscii(line);
      continue;
    }
    // Without a space the whole line is the name and the value is empty, which fails for each
    // known name. Only the first space separates: "size  5" leaves " 5", which is refused.
    const size_t space = line.find(' ');
    const std::string_view name = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    uint64_t number = 0;
    // Lines with other names are skipped without an error, so a record may carry more keys.
    if (name == "sha256") {
      if (haveSha256 || !IsHex(value, kSha256Digits)) problem = "a bad or second sha256 line";
      parsed.sha256 = LowerAscii(value);
      haveSha256 = true;
    } else if (name == "size") {
      if (haveSize || !ParseDecimal(value, &number) || number == 0 || number > kMaxInstallerBytes)
        problem = "a bad or second size line";
      parsed.size = number;
      haveSize = true;
    } else if (name == "built") {
      if (haveBuilt || !ParseDecimal(value, &number)) problem = "a bad or second built line";
      parsed.builtAt = static_cast<int64_t>(number);
      haveBuilt = true;
    }
  }
  if (problem.empty() && lineNumber == 0) problem = "empty";
  // The MD5 needs no flag: the first line either was one or has already set `problem`.
  if (problem.empty() && !(haveSha256 && haveSize && haveBuilt)) problem = "sha256, size or built is missing";
  if (!problem.empty()) {
    if (why) *why = "installer release record: " + problem;
    return false;
  }
  *release = parsed;
  return true;
}

// Succeeds only with exactly one record in the image; two are refused even when their digits
// agree.
bool FindBuildTime(std::string_view image, int64_t* seconds, std::string* why) {
  // The tag also stands alone in a program's image (this routine's own
  // constant): only the tag with its digits is a record.
  const std::string_view tag(kBuildTimeTag);
  int records = 0;
  uint64_t value = 0;
  for (size_t at = image.find(tag); at != std::string_view::npos; at = image.find(tag, at + 1)) {
    uint64_t digits = 0;
    // substr shortens its result at the image's end, so a cut-off record could still parse as a
    // smaller number; the length check rejects it.
    if (ParseDecimal(image.substr(at + tag.size(), kBuildTimeDigits), &digits) &&
        image.size() - at - tag.size() >= kBuildTimeDigits) {
      value = digits;
      ++records;
    }
  }
  if (records != 1) {
    if (why) *why = records == 0 ? "no build time record" : "more than one build time record";
    return false;
  }
  *seconds = static_cast<int64_t>(value);
  return true;
}

}  // namespace zir
