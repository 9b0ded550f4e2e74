// The order in which a package's volumes are fetched when an extraction
// reads them as they arrive. The archiver reads the catalogue from the
// archive's end header first and the packed data from the first volume on:
// so volume 1 comes first, then the volume(s) holding the end header, then
// the rest in order, and the extraction starts long before the last byte
// arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zir {

// The bytes of the archive's start header at the front of volume 1.
inline constexpr size_t kArchiveStartHeaderSize = 32;

// The volumes (0-based) of the listed sizes in fetch order: the first, then
// those the end header overlaps (found from the first volume's start header
// `startHeader`), then the rest. A start header that is not one, or places
// the end header outside the listed sizes, gives list order.
std::vector<size_t> VolumeFetchOrder(std::string_view startHeader, const std::vector<uint64_t>& sizes);

}  // namespace zir
