// Vocabulary shared by the archive reader, the folder decoder and the file
// writer of our 7-zip32.dll stand-in. Nothing here depends on Windows, so the
// reading side also builds natively (the fuzz target reads from memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sevenzip32 {

// Result codes of the library's `SevenZip` call (0 is success).
enum ArchiveError : int {
  kOk = 0,
  kErrorCommandLine = 0x8001,   // command or switch not understood
  kErrorCannotOpen = 0x8002,    // archive (or its first volume) cannot be opened
  kErrorNotArchive = 0x8003,    // no 7z signature or a damaged header
  kErrorUnsupported = 0x8004,   // method or folder layout we do not decode
  kErrorData = 0x8005,          // compressed data does not decode
  kErrorCrc = 0x8006,           // decoded bytes do not match the stored CRC
  kErrorTruncated = 0x8007,     // archive ends early: truncated or missing volume
  kErrorUnsafeName = 0x8008,    // entry would land outside the output folder
  kErrorWrite = 0x8009,         // output file or folder cannot be written
  kErrorAborted = 0x800A,       // the caller's callback asked to stop (kArchiverStopped)
  kErrorMemory = 0x800B,        // allocation refused
  kErrorRead = 0x800C,          // read error on the archive file
};

const char* ArchiveErrorText(int code);

// Random-access bytes of an archive: one file, a set of volumes, or memory.
// ReadAt may be called from more than one thread.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to `size` bytes at `offset`. False on a read error; `*got` is
  // smaller than `size` only at the end of the bytes.
  virtual bool ReadAt(uint64_t offset, void* buffer, size_t size, size_t* got) = 0;
  // Where the bytes from `offset` on that can be read now, without waiting
  // for any to arrive, end. Never waits.
  virtual uint64_t ArrivedEnd(uint64_t offset) { return offset < Size() ? Size() : offset; }
  // The most bytes one arrival adds at once (a volume handed over); 0 when
  // every byte is there from the start.
  virtual uint64_t ArrivalStep() const { return 0; }
};

// One item of the archive, as the writer needs it.
struct ArchiveEntry {
  std::u16string name;               // as stored, "/" or "\" between parts
  std::vector<std::u16string> parts; // checked path components, no "." or ".."
  bool isDir = false;
  bool hasStream = false;            // false: a folder or an empty file
  uint64_t size = 0;
  bool hasCrc = false;
  uint32_t crc = 0;
  bool hasAttrib = false;
  uint32_t attrib = 0;               // Windows attributes in the low 16 bits
  bool hasMTime = false;
  uint64_t mtime = 0;                // FILETIME ticks
  bool hasCTime = false;
  uint64_t ctime = 0;
};

// Receives the decoded entries. Every method answers kOk to go on, or an
// ArchiveError that stops the extraction and becomes its result.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual int Directory(const ArchiveEntry& entry) = 0;
  virtual int BeginFile(const ArchiveEntry& entry) = 0;
  virtual int FileData(const uint8_t* data, size_t size) = 0;
  // `intact` false: the data failed its check; the sink must drop the file.
  virtual int EndFile(const ArchiveEntry& entry, bool intact) = 0;
};

}  // namespace sevenzip32
