// Streams one folder (solid block) of a 7z archive through its coders,
// handing the unpacked bytes out in pieces: nothing is ever held whole in
// memory, so a 1 GiB package unpacks inside a 32-bit process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "7z.h"
#include "archive_types.h"

namespace sevenzip32 {

// Receives a folder's unpacked bytes in order; kOk to go on.
class FolderOutput {
 public:
  virtual ~FolderOutput() = default;
  virtual int Write(const uint8_t* data, size_t size) = 0;
};

struct DecodeLimits {
  // Largest single allocation a coder may make (dictionary, PPMd model).
  // A crafted header can ask for gigabytes; it then fails as kErrorMemory.
  size_t maxAllocation = size_t(1) << 30;
  // Threads for LZMA2 streams made of independent blocks; 1 keeps it serial.
  unsigned threads = 1;
  // Memory the threaded decoder may hold: each thread keeps one whole block
  // in and one out. Bounds the thread count in a 32-bit address space: four
  // threads on 7-Zip's 128 MiB blocks (32 MiB dictionary) peak near 1 GiB.
  size_t threadMemory = size_t(5) << 28;
};

// An ISzAlloc that refuses any single allocation above a limit.
struct LimitedAlloc {
  ISzAlloc vt;
  size_t limit;
};
void InitLimitedAlloc(LimitedAlloc* alloc, size_t limit);

// Decodes folder `folderIndex` of `db`, whose packed streams start at
// db->dataPos in `source`. Every unpacked byte goes to `out`; the folder's
// own CRC, when stored, is checked. Answers kOk or an ArchiveError (an error
// of `out` is passed through unchanged).
int DecodeFolder(const CSzArEx& db, uint32_t folderIndex, ByteSource& source,
                 const DecodeLimits& limits, FolderOutput& out);

}  // namespace sevenzip32
