// One LZMA2 stream decoded in order on the calling thread, with further
// threads taking whole blocks ahead of it (a block begins where the stream
// resets its dictionary) only while the input that has arrived runs ahead of
// the decoding: while the download bounds the run, the calling thread alone
// keeps up and nothing more is held; once bytes wait to be decoded, helpers
// start, up to the thread count and the memory the limits allow, and each
// ends when no arrived block is left for it. The calling thread decodes
// every other block itself; a helper's block takes room in the budget for
// all of it, and its output goes to the calling thread in segments that
// give their room back as soon as they are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

class BlockDecoder;

// The stream's bytes in order, read on one thread (the calling one); helper
// threads work behind it and end with it.
class Lzma2BlockReader {
 public:
  Lzma2BlockReader(ByteSource& source, const Lzma2Stream& stream, const DecodeLimits& limits,
                   const LimitedAlloc* alloc);
  ~Lzma2BlockReader();
  Lzma2BlockReader(const Lzma2BlockReader&) = delete;
  Lzma2BlockReader& operator=(const Lzma2BlockReader&) = delete;

  // Up to `size` bytes; kOk with *got == 0 once the stream is complete, or
  // an ArchiveError.
  int Read(uint8_t* buffer, size_t size, size_t* got);

 private:
  std::unique_ptr<BlockDecoder> decoder_;
};

}  // namespace sevenzip32
