// libFuzzer target: the archive reader of our 7-zip32.dll on arbitrary bytes,
// from the catalogue through every coder to the per-file CRC checks.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vector>

#include "7zCrc.h"
#include "archive_reader.h"

namespace {

// Crafted headers may promise gigabytes; the fuzzer's memory limit is 2 GiB.
constexpr size_t kMaxAllocation = size_t(64) << 20;
constexpr uint64_t kMaxOutput = uint64_t(64) << 20;

class MemorySource : public sevenzip32::ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, void* buffer, size_t size, size_t* got) override {
    *got = 0;
    if (offset >= size_) return true;
    *got = static_cast<size_t>(size < size_ - offset ? size : size_ - offset);
    std::memcpy(buffer, data_ + offset, *got);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Touches every byte handed out, so a read past a buffer shows up.
class CountingSink : public sevenzip32::EntrySink {
 public:
  int Directory(const sevenzip32::ArchiveEntry&) override { return sevenzip32::kOk; }
  int BeginFile(const sevenzip32::ArchiveEntry&) override { return sevenzip32::kOk; }
  int FileData(const uint8_t* data, size_t size) override {
    for (size_t i = 0; i < size; ++i) sum_ += data[i];
    total_ += size;
    return total_ > kMaxOutput ? sevenzip32::kErrorAborted : sevenzip32::kOk;
  }
  int EndFile(const sevenzip32::ArchiveEntry&, bool) override { return sevenzip32::kOk; }

 private:
  uint64_t total_ = 0;
  uint32_t sum_ = 0;
};

// The start header and the catalogue carry CRCs that random mutations
// almost never satisfy; recomputing them lets the fuzzer reach the catalogue
// parser and the coders behind it.
void RepairHeaderCrcs(std::vector<uint8_t>& bytes) {
  static const uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  if (bytes.size() < 32 || std::memcmp(bytes.data(), kSignature, 6) != 0) return;
  uint64_t offset = 0, size = 0;
  for (int i = 7; i >= 0; --i) {
    offset = (offset << 8) | bytes[12 + i];
    size = (size << 8) | bytes[20 + i];
  }
  if (offset <= bytes.size() - 32 && size <= bytes.size() - 32 - offset) {
    uint32_t crc = CrcCalc(bytes.data() + 32 + offset, static_cast<size_t>(size));
    for (int i = 0; i < 4; ++i) bytes[28 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  uint32_t start = CrcCalc(bytes.data() + 12, 20);
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(start >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool tableReady = (CrcGenerateTable(), true);
  (void)tableReady;
  std::vector<uint8_t> bytes(data, data + size);
  RepairHeaderCrcs(bytes);
  MemorySource source(bytes.data(), bytes.size());
  sevenzip32::DecodeLimits limits;
  limits.maxAllocation = kMaxAllocation;
  limits.threads = 1;
  sevenzip32::ArchiveReader reader;
  if (reader.Open(source, limits) != sevenzip32::kOk) return 0;
  CountingSink sink;
  reader.Extract(sink);
  return 0;
}
