// Fuzzes the fetch order of a volume set: the first volume's start header
// and the listed sizes are the package's. Whatever they say, every volume
// is fetched exactly once, the first one first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "formats/volume_order.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < zir::kArchiveStartHeaderSize) return 0;
  const std::string_view header(reinterpret_cast<const char*>(data), zir::kArchiveStartHeaderSize);
  // The rest: one size per 8 bytes, so the sizes reach every range.
  std::vector<uint64_t> sizes;
  for (size_t at = zir::kArchiveStartHeaderSize; at + 8 <= size; at += 8) {
    uint64_t value = 0;
    std::memcpy(&value, data + at, sizeof value);
    sizes.push_back(value);
  }
  const std::vector<size_t> order = zir::VolumeFetchOrder(header, sizes);
  if (order.size() != sizes.size()) __builtin_trap();
  if (!order.empty() && order[0] != 0) __builtin_trap();
  std::vector<bool> seen(sizes.size(), false);
  for (size_t index : order) {
    if (index >= sizes.size() || seen[index]) __builtin_trap();
    seen[index] = true;
  }
  return 0;
}
