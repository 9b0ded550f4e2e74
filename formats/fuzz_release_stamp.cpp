// Hostile bytes as an installed-release record, as release stamps and as an
// expiry: nothing reads past its input, what the record parser accepts
// formats back into the same record, and the stamp order is an order (the
// two ways round agree, and only equal texts are the same release).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/release_stamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zir::ReleaseRecord record;
  if (zir::ParseReleaseRecord(bytes, record)) {
    zir::ReleaseRecord again;
    if (!zir::ParseReleaseRecord(zir::ReleaseRecordText(record), again) || again.time != record.time ||
        again.channel != record.channel)
      std::abort();
  }
  // The input split at its first newline: two stamps.
  const size_t cut = bytes.find('\n');
  const std::string_view a = bytes.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1);
  const zir::StampOrder ab = zir::CompareStamps(a, b), ba = zir::CompareStamps(b, a);
  const bool consistent = (ab == zir::StampOrder::kNewer && ba == zir::StampOrder::kOlder) ||
                          (ab == zir::StampOrder::kOlder && ba == zir::StampOrder::kNewer) ||
                          (ab == ba && (ab == zir::StampOrder::kUnordered || ab == zir::StampOrder::kSame));
  if (!consistent || ((ab == zir::StampOrder::kSame) != (a == b))) std::abort();
  int64_t ms = 0;
  if (zir::ParseUnixMs(a, ms) && ms < 0) std::abort();
  return 0;
}
