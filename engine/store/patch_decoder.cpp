// The patch decoder over libzstd's decompressor.
#include "engine/store/patch_decoder.h"

#include <zstd.h>

#include <memory>

namespace zir {

namespace {
struct DctxFree {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};
}  // namespace

uint32_t PatchWindowLog(uint64_t oldSize, uint64_t newSize) {
  if (oldSize > kMaxPatchedFileBytes || newSize > kMaxPatchedFileBytes) return 0;
  // Starting at zstd's smallest window keeps the result legal for tiny files and distinct from the
  // 0 that signals refusal. The loop stops at the first power of two covering both sizes: 3 MiB
  // old and 3 MiB new give 23 (8 MiB), and two sides at the 64 MiB limit give 27.
  uint32_t log = ZSTD_WINDOWLOG_MIN;
  while ((uint64_t(1) << log) < oldSize + newSize) ++log;
  return log;
}

Result ApplyPatch(std::string_view patch, std::string_view old, uint64_t newSize, std::string& out) {
  out.clear();
  const uint32_t windowLog = PatchWindowLog(old.size(), newSize);
  if (windowLog == 0) return Result::Fail("patch: a side is larger than a patch may cover");
  ZSTD_frameHeader header{};
  // Zero means a fully parsed header; a positive return asks for more input, so a truncated patch
  // fails here as well as a malformed one. Skippable frames parse too, hence the type test.
  if (ZSTD_getFrameHeader(&header, patch.data(), patch.size()) != 0 || header.frameType != ZSTD_frame)
    return Result::Fail("patch: no zstd frame header");
  if (header.frameContentSize != newSize) return Result::Fail("patch: frame content size differs from the index");
  if (header.dictID != 0) return Result::Fail("patch: frame names a dictionary");
  if (header.windowSize > (uint64_t(1) << windowLog)) return Result::Fail("patch: frame asks for a larger window");
  // One frame and nothing after it: a second frame would decode without
  // the old content, trailing bytes are not the publisher's.
  const size_t frameBytes = ZSTD_findFrameCompressedSize(patch.data(), patch.size());
  if (ZSTD_isError(frameBytes) || frameBytes != patch.size())
    return Result::Fail("patch: not exactly one whole frame");
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  // The prefix is referenced, not copied, and serves only the next frame, so `old` must stay alive
  // and unchanged until the decompression below returns.
  if (!dctx || ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, static_cast<int>(windowLog))) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), old.data(), old.size())))
    return Result::Fail("patch: the decoder does not start");
  // The window check above already capped `newSize` at kMaxPatchedFileBytes, which bounds this
  // allocation.
  std::string decoded(static_cast<size_t>(newSize), '\0');
  const size_t produced = ZSTD_decompressDCtx(dctx.get(), decoded.data(), decoded.size(), patch.data(), patch.size());
  if (ZSTD_isError(produced))
    return Result::Fail(std::string("patch: does not decode (") + ZSTD_getErrorName(produced) + ")");
  if (produced != newSize) return Result::Fail("patch: decodes to another size than the index lists");
  out = std::move(decoded);
  return Result::Ok();
}

}  // namespace zir
