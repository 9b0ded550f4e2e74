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

// What the decoding of a folder did with its threads, for tests and the
// benchmark's report.
struct DecodeReport {
  unsigned blocks = 0;       // independent LZMA2 blocks found ahead of the calling thread
  unsigned helped = 0;       // of them decoded by another thread
  unsigned mostThreads = 1;  // decoding threads at work at once, the calling one included
  uint64_t mostHeld = 0;     // bytes of output the other threads held at once
};

struct DecodeLimits {
  // Largest single allocation a coder may make (dictionary, PPMd model).
  // A crafted header can ask for gigabytes; it then fails as kErrorMemory.
  size_t maxAllocation = size_t(1) << 30;
  // Decoding threads at most, the calling one included; 1 keeps it serial.
  unsigned threads = 1;
  // What the other threads' output decoded ahead may hold together, each
  // piece until the calling thread writes it (their dictionaries apart).
  size_t helperMemory = size_t(192) << 20;
  // Filled in when given (the largest figures over the folders decoded).
  DecodeReport* report = nullptr;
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
