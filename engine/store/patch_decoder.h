// A patch of the per-file store: one zstd frame that, decoded with the old
// content as its prefix, gives the new content. The publisher writes one
// for a file a recent release held with other content; the installer
// applies it to the file it has installed instead of fetching the whole
// object. Plain code (no Windows calls): the native build fuzzes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace zir {

// Neither side of a patch is larger than this: the installer holds the old
// content, the patch and the new content in its 32-bit address space at
// once, and programs (what patches pay for) are far smaller.
inline constexpr uint64_t kMaxPatchedFileBytes = uint64_t(64) << 20;

// The window a patch between contents of these sizes is made with, as a
// power of two: it reaches from the new content's end back to the old
// content's start, so any part of the old file can be referenced. The
// publisher's and the installer's one rule; 0 when either size is beyond
// kMaxPatchedFileBytes.
uint32_t PatchWindowLog(uint64_t oldSize, uint64_t newSize);

// Decodes `patch` against `old` into `out`. `newSize` is the size the
// signed index lists for the result. The frame's header is checked before
// anything is allocated: exactly one frame, its content size `newSize`, no
// dictionary, a window no larger than PatchWindowLog(old.size(), newSize)
// gives. Ok only when the whole frame decoded (its checksum, when it has
// one, right) to exactly `newSize` bytes; a failure leaves `out` empty.
Result ApplyPatch(std::string_view patch, std::string_view old, uint64_t newSize, std::string& out);

}  // namespace zir
