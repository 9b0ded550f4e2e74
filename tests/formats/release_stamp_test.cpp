// Release stamps, expiries and the installed-release record's text: the
// order the installer and the publisher tool both rely on.
#include <gtest/gtest.h>

#include "formats/release_stamp.h"

namespace zir {
namespace {

// The order is told from the candidate's side: kNewer means it is above the installed stamp.
// Identical texts are kSame even when they aren't numbers, as with "beta"; otherwise both sides
// must be plain digits, at most 32, without a leading zero. Thirty-two digits don't fit a 64-bit
// integer, so the comparison can't go through one.
TEST(ReleaseStamp, Order) {
  struct Case {
    const char* candidate;
    const char* installed;
    StampOrder order;
  } cases[] = {
      {"20261222000000", "20261221174700", StampOrder::kNewer},
      {"20261221174700", "20261222000000", StampOrder::kOlder},
      {"20261221174700", "20261221174700", StampOrder::kSame},
      {"10", "9", StampOrder::kNewer},  // as numbers, not as text
      {"9", "10", StampOrder::kOlder},
      {"0", "1", StampOrder::kOlder},
      {"007", "7", StampOrder::kUnordered},  // a leading zero: two texts for one number
      {"2026-12-22", "20261221", StampOrder::kUnordered},
      {"20261221", "beta", StampOrder::kUnordered},
      {"beta", "beta", StampOrder::kSame},
      {"", "1", StampOrder::kUnordered},
      {"123456789012345678901234567890123", "1", StampOrder::kUnordered},  // 33 digits
      {"12345678901234567890123456789012", "1", StampOrder::kNewer},       // 32 digits
  };
  for (const Case& c : cases)
    EXPECT_EQ(CompareStamps(c.candidate, c.installed), c.order) << c.candidate << " against " << c.installed;
}

// Only bare digits that fit a signed 64-bit integer are taken: eighteen nines pass, nineteen are
// above 9223372036854775807.
TEST(ReleaseStamp, Expiry) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ms;
  } cases[] = {
      {"1766339220000", true, 1766339220000},
      {"0", true, 0},
      {"999999999999999999", true, 999999999999999999},
      {"9999999999999999999", false, 0},  // past 64 bits
      {"", false, 0},
      {"-1", false, 0},
      {" 1", false, 0},
      {"1.5", false, 0},
      {"1e12", false, 0},
  };
  for (const Case& c : cases) {
    // A value no row expects: a refusal must leave the caller's variable as it was, not zero it.
    int64_t ms = -7;
    EXPECT_EQ(ParseUnixMs(c.text, ms), c.ok) << c.text;
    EXPECT_EQ(ms, c.ok ? c.ms : -7) << c.text;
  }
}

TEST(ReleaseStamp, RecordText) {
  const ReleaseRecord written{"20261221174700", "r"};
  const std::string text = ReleaseRecordText(written);
  EXPECT_EQ(text, "time=20261221174700\r\nchannel=r\r\n");
  ReleaseRecord read;
  ASSERT_TRUE(ParseReleaseRecord(text, read));
  EXPECT_EQ(read.time, written.time);
  EXPECT_EQ(read.channel, written.channel);

  // The reader takes only the exact layout: time first, then channel, nothing after, both lines
  // ended by CRLF. An empty time or one with path characters is refused too.
  for (const char* bad : {"", "time=1\r\n", "channel=r\r\ntime=1\r\n", "time=\r\nchannel=r\r\n",
                          "time=1\r\nchannel=r\r\nextra=1\r\n", "time=1\nchannel=r\n", "time=..\\x\r\nchannel=r\r\n",
                          "time=1\r\nchannel=r"}) {
    // Filled beforehand to show that a refusal doesn't overwrite the time, even where the time
    // line itself was good.
    ReleaseRecord untouched{"kept", "kept"};
    EXPECT_FALSE(ParseReleaseRecord(bad, untouched)) << bad;
    EXPECT_EQ(untouched.time, "kept") << bad;
  }
}

}  // namespace
}  // namespace zir
