// One LZMA2 stream decoded in order on the calling thread, with further
// threads taking whole blocks ahead of it (a block begins where the stream
// resets its dictionary) only while the input that has arrived runs ahead of
// the decoding: while the download bounds the run, the calling thread alone
// keeps up and nothing more is held; once bytes wait to be decoded, helpers
// start, up to the thread count and the memory the limits allow, and each
// ends when no arrived block is left for it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive_types.h"
#include "folder_decoder.h"

namespace sevenzip32 {

// The packed stream of one LZMA2 coder: where it lies in the source, how
// many bytes it unpacks to and its dictionary byte.
struct Lzma2Stream {
  uint64_t packOffset = 0;
  uint64_t packSize = 0;
  uint64_t unpackSize = 0;
  uint8_t prop = 0;
};

// Every byte goes to `out` in order, on the calling thread. Answers kOk or
// an ArchiveError (an error of `out` passed through unchanged).
int DecodeLzma2Blocks(ByteSource& source, const Lzma2Stream& stream, const DecodeLimits& limits,
                      const LimitedAlloc* alloc, FolderOutput& out);

}  // namespace sevenzip32
