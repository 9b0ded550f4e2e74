// Plain C++ (no Windows): the fuzz target builds it natively.
#include "formats/volume_order.h"

#include <cstring>

namespace zir {

static uint64_t LittleEndian64(const unsigned char* bytes);

// "7z\xBC\xAF\x27\x1C", then two version bytes and the start header's CRC.
constexpr unsigned char kArchiveSignature[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// Where the start header keeps the end header's offset (from the end of the
// start header) and size.
constexpr size_t kNextHeaderOffsetAt = 12;
constexpr size_t kNextHeaderSizeAt = 20;

static uint64_t LittleEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int k = 7; k >= 0; --k) value = (value << 8) | bytes[k];
  return value;
}

std::vector<size_t> VolumeFetchOrder(std::string_view startHeader, const std::vector<uint64_t>& sizes) {
  std::vector<size_t> order;
  if (sizes.empty()) return order;
  order.push_back(0);
  uint64_t total = 0;
  bool counted = true;  // the sizes add up without wrapping around
  for (uint64_t size : sizes) {
    counted = counted && size <= UINT64_MAX - total;
    if (counted) total += size;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(startHeader.data());
  const bool is7z = startHeader.size() >= kArchiveStartHeaderSize &&
                        std::memcmp(bytes, kArchiveSignature, sizeof kArchiveSignature) == 0;
  const uint64_t offset = is7z ? LittleEndian64(bytes + kNextHeaderOffsetAt) : 0;
  const uint64_t length = is7z ? LittleEndian64(bytes + kNextHeaderSizeAt) : 0;
  // Only an end header that lies wholly inside the listed bytes places anything.
  const bool placed = counted && length > 0 && total >= kArchiveStartHeaderSize &&
                      offset <= total - kArchiveStartHeaderSize &&
                      length <= total - kArchiveStartHeaderSize - offset;
  std::vector<bool> taken(sizes.size(), false);
  taken[0] = true;
  if (placed) {
    const uint64_t begin = kArchiveStartHeaderSize + offset;
    const uint64_t end = begin + length;
    uint64_t start = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
      if (!taken[k] && start < end && start + sizes[k] > begin) {
        order.push_back(k);
        taken[k] = true;
      }
      start += sizes[k];
    }
  }
  for (size_t k = 0; k < sizes.size(); ++k)
    if (!taken[k]) order.push_back(k);
  return order;
}

}  // namespace zir
