// Release stamps, expiries and the installed-release record as text.
#include "formats/release_stamp.h"

#include <utility>

namespace zir {

// The record's lines, in their order.
constexpr std::string_view kTimeKey = "time=";
constexpr std::string_view kChannelKey = "channel=";
constexpr std::string_view kLineEnd = "\r\n";
// Stamps and channels become file and URL names: nothing but these.
constexpr size_t kMaxRecordValue = 64;

static bool IsDigits(std::string_view text);
static bool IsPlainValue(std::string_view text);
static bool TakeLine(std::string_view& text, std::string_view key, std::string& value);

static bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

static bool IsPlainValue(std::string_view text) {
  if (text.empty() || text.size() > kMaxRecordValue) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
      return false;
  return true;
}

// "<key><value>\r\n" at the start of `text`, which then moves past it.
static bool TakeLine(std::string_view& text, std::string_view key, std::string& value) {
  if (text.substr(0, key.size()) != key) return false;
  const size_t end = text.find(kLineEnd, key.size());
  if (end == std::string_view::npos) return false;
  const std::string_view found = text.substr(key.size(), end - key.size());
  if (!IsPlainValue(found)) return false;
  value.assign(found);
  text.remove_prefix(end + kLineEnd.size());
  return true;
}

bool IsOrderedStamp(std::string_view stamp) {
  if (!IsDigits(stamp) || stamp.size() > kMaxStampDigits) return false;
  return stamp.size() == 1 || stamp[0] != '0';
}

StampOrder CompareStamps(std::string_view candidate, std::string_view installed) {
  if (candidate == installed) return StampOrder::kSame;
  if (!IsOrderedStamp(candidate) || !IsOrderedStamp(installed)) return StampOrder::kUnordered;
  // Without leading zeros the longer number is the larger; of two as long,
  // the text order is the number order.
  if (candidate.size() != installed.size())
    return candidate.size() > installed.size() ? StampOrder::kNewer : StampOrder::kOlder;
  return candidate > installed ? StampOrder::kNewer : StampOrder::kOlder;
}

bool ParseUnixMs(std::string_view text, int64_t& ms) {
  if (!IsDigits(text) || text.size() > kMaxExpiryDigits) return false;
  int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  ms = value;
  return true;
}

std::string ReleaseRecordText(const ReleaseRecord& record) {
  std::string text;
  text.append(kTimeKey).append(record.time).append(kLineEnd);
  text.append(kChannelKey).append(record.channel).append(kLineEnd);
  return text;
}

bool ParseReleaseRecord(std::string_view text, ReleaseRecord& record) {
  ReleaseRecord read;
  if (!TakeLine(text, kTimeKey, read.time) || !TakeLine(text, kChannelKey, read.channel) || !text.empty())
    return false;
  record = std::move(read);
  return true;
}

}  // namespace zir
