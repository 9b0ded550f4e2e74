// The release record the self-update reads and zir-publish writes, and the
// build time record found in a program's bytes.
#include <gtest/gtest.h>

#include <string>

#include "formats/installer_release.h"

#ifdef _WIN32
#include <windows.h>

#include "files.h"
#endif

namespace zir {
namespace {

const std::string kMd5 = "0123456789abcdef0123456789abcdef";
const std::string kSha256 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The record in the exact form the writer gives: MD5 alone on the first line, then named lines,
// each ended by a bare LF. The last test step compares against this text byte for byte.
std::string Good() { return kMd5 + "\nsha256 " + kSha256 + "\nsize 123456\nbuilt 1766000000\n"; }

TEST(InstallerReleaseRecord, ReadsWhatItWritesAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Starts with a line break and ends without one, so a row only has to put its MD5 text in front.
  const std::string tail = "\nsha256 " + kSha256 + "\nsize 123456\nbuilt 1766000000";
  // Each refused row breaks one rule and keeps the rest valid, so the refusal can be put down to
  // that rule. The sha256 of 64 'g's has the right length and fails on its digits alone;
  // 1073741825 is one byte more than 1 GiB; the twenty nines exceed what 64 bits hold, so they
  // must be refused rather than wrapped into some smaller number.
  const Case cases[] = {
      {"as written", Good(), true},
      {"CRLF, no last line break", kMd5 + "\r\nsha256 " + kSha256 + "\r\nsize 123456\r\nbuilt 1766000000", true},
      {"upper-case digits", "0123456789ABCDEF0123456789ABCDEF" + tail, true},
      {"a line of another name", Good() + "expires 1800000000\n", true},
      {"empty", "", false},
      {"the MD5 is not first", "sha256 " + kSha256 + "\n" + kMd5 + "\nsize 123456\nbuilt 1766000000", false},
      {"a short MD5", kMd5.substr(1) + tail, false},
      {"no sha256", kMd5 + "\nsize 123456\nbuilt 1766000000", false},
      {"no size", kMd5 + "\nsha256 " + kSha256 + "\nbuilt 1766000000", false},
      {"no built", kMd5 + "\nsha256 " + kSha256 + "\nsize 123456", false},
      {"two sizes", Good() + "size 1\n", false},
      {"a sha256 that is not hex", kMd5 + "\nsha256 " + std::string(64, 'g') + "\nsize 1\nbuilt 1", false},
      {"size 0", kMd5 + "\nsha256 " + kSha256 + "\nsize 0\nbuilt 1", false},
      {"a size above the cap", kMd5 + "\nsha256 " + kSha256 + "\nsize 1073741825\nbuilt 1", false},
      {"a size that would overflow", kMd5 + "\nsha256 " + kSha256 + "\nsize 99999999999999999999\nbuilt 1", false},
      {"a signed build time", kMd5 + "\nsha256 " + kSha256 + "\nsize 1\nbuilt -5", false},
      {"two spaces", kMd5 + "\nsha256  " + kSha256 + "\nsize 1\nbuilt 1", false},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so a reason left by an earlier refusal can't satisfy the check below.
    InstallerRelease release;
    std::string why;
    EXPECT_EQ(ParseInstallerRelease(c.text, &release, &why), c.accepted) << c.name << ": " << why;
    if (!c.accepted) {
      EXPECT_FALSE(why.empty()) << c.name;
    }
  }
  // The round trip: parsing fills every field and formatting gives the same bytes back. The null
  // third argument shows that a caller may go without the reason.
  InstallerRelease release;
  ASSERT_TRUE(ParseInstallerRelease(Good(), &release, nullptr));
  EXPECT_EQ(release.md5, kMd5);
  EXPECT_EQ(release.sha256, kSha256);
  EXPECT_EQ(release.size, 123456u);
  EXPECT_EQ(release.builtAt, 1766000000);
  EXPECT_EQ(FormatInstallerRelease(release), Good());
}

TEST(BuildTimeRecord, OnlyOneWholeRecordCounts) {
  struct Case {
    const char* name;
    std::string image;
    int64_t seconds;  // -1: refused
  };
  // A record is the tag followed directly by twelve digits, padded with zeros on the left:
  // 001766000000 reads as 1766000000.
  const std::string record = std::string(kBuildTimeTag) + "001766000000";
  // Texts with zero bytes inside are built with an explicit length, since a plain literal would
  // end at the first zero. Dropping the last character leaves eleven digits, which is no record. A
  // tag followed by a zero byte doesn't count either, so it neither hides the real record beside
  // it nor makes it a second one; two whole records are refused, not settled by taking the first.
  const Case cases[] = {
      {"one record", std::string("MZ\0\0", 4) + record + std::string("\0rest", 5), 1766000000},
      {"at the very end", "MZ" + record, 1766000000},
      {"none", "MZ no record here", -1},
      {"cut short", "MZ" + record.substr(0, record.size() - 1), -1},
      {"a damaged digit", "MZ" + std::string(kBuildTimeTag) + "0017660x0000", -1},
      {"two records", "MZ" + record + record, -1},
      // The program's own constant: the tag alone, ended by a zero.
      {"the tag alone beside the record", std::string(kBuildTimeTag) + std::string(1, '\0') + record, 1766000000},
      {"the tag alone", std::string(kBuildTimeTag) + std::string(1, '\0') + "MZ", -1},
  };
  for (const Case& c : cases) {
    // Starts at the refusal mark, which no accepted row expects, so a search that succeeds without
    // setting the time fails the comparison below.
    int64_t seconds = -1;
    std::string why;
    const bool found = FindBuildTime(c.image, &seconds, &why);
    EXPECT_EQ(found, c.seconds >= 0) << c.name << ": " << why;
    if (found) {
      EXPECT_EQ(seconds, c.seconds) << c.name;
    }
  }
}

#ifdef _WIN32
// A program built here carries one record, the one it reads itself, beside
// the tag constant of the search: what zir-publish finds is what it runs with.
TEST(BuildTimeRecord, AProgramFindsItsOwnRecordOnce) {
  char self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
  const std::string image = ReadWholeFile(self);
  int64_t seconds = 0;
  std::string why;
  // Stops the test on a refusal, as the comparisons below mean nothing without a time found.
  ASSERT_TRUE(FindBuildTime(image, &seconds, &why)) << why;
  EXPECT_EQ(seconds, ProgramBuildTime());
  EXPECT_GT(seconds, 0);
}
#endif

}  // namespace
}  // namespace zir
