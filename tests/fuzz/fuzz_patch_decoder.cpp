// The patch decoder under ASan/UBSan: whatever a patch holds, the decoder
// gives the listed size or a refusal, and never allocates past its bound.
// The input's first byte picks the old content's size and its next four
// the listed new size, so headers that ask for more than the sides allow
// are reached often.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/store/patch_decoder.h"

// Small sides keep each run fast; the bound itself is checked on the header
// before anything is allocated, whatever the sizes.
constexpr size_t kMaxOldBytes = 255 * 64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const size_t oldSize = static_cast<size_t>(data[0]) * 64;
  uint32_t listed = 0;
  for (int k = 1; k <= 4; ++k) listed = (listed << 8) | data[k];
  // The listed size is one a signed index could name: up to the cap.
  const uint64_t newSize = listed % (zir::kMaxPatchedFileBytes + 2);
  std::string old(oldSize <= kMaxOldBytes ? oldSize : kMaxOldBytes, 'o');
  for (size_t k = 0; k < old.size(); ++k) old[k] = static_cast<char>(k * 131);
  const std::string_view patch(reinterpret_cast<const char*>(data + 5), size - 5);
  std::string out;
  const zir::Result applied = zir::ApplyPatch(patch, old, newSize, out);
  if (applied.ok() ? out.size() != newSize : !out.empty()) std::abort();
  return 0;
}
