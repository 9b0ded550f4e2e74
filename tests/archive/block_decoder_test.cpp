// The LZMA2 block decoder of our 7-zip32.dll, natively: every byte in order
// whatever the threads do, helpers only while arrived input waits, and
// damage or a failing output ending the decode without a hang.
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "block_decoder.h"

namespace sevenzip32 {
namespace {

constexpr size_t kBlockSize = size_t(1) << 20;
constexpr unsigned kBlocks = 12;
constexpr uint32_t kDictionary = uint32_t(1) << 18;
// LZMA2's dictionary byte for 256 KiB.
constexpr uint8_t kDictionaryProp = 14;

// Half random, half text: each block packs to several hundred KiB.
std::vector<uint8_t> BlockData(unsigned index, size_t size) {
  std::mt19937 random(20270103 + index);
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < data.size() / 2; ++i) data[i] = static_cast<uint8_t>(random());
  const char line[] = "Velmora platform data line\r\n";
  for (size_t i = data.size() / 2; i < data.size(); ++i) data[i] = static_cast<uint8_t>(line[i % (sizeof line - 1)]);
  return data;
}

// Blocks packed one by one and joined: each starts with a dictionary reset,
// as 7-Zip's compressor writes them; one end mark closes the stream.
struct PackedStream {
  std::vector<uint8_t> packed, plain;
};
PackedStream Pack(unsigned blocks, size_t blockSize = kBlockSize) {
  PackedStream s;
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 1);
  options.dict_size = kDictionary;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  for (unsigned b = 0; b < blocks; ++b) {
    const std::vector<uint8_t> data = BlockData(b, blockSize);
    std::vector<uint8_t> out(data.size() * 2);
    size_t written = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &written, out.size()),
              LZMA_OK);
    EXPECT_EQ(out[written - 1], 0);  // the end mark, dropped between blocks
    s.packed.insert(s.packed.end(), out.begin(), out.begin() + written - 1);
    s.plain.insert(s.plain.end(), data.begin(), data.end());
  }
  s.packed.push_back(0);
  return s;
}

// The bytes of a download: with a step, only what has arrived is there, and
// a read past it waits while the next step arrives (the line is the bound:
// nothing arrives before the decoder asks for it).
class ArrivingBytes : public ByteSource {
 public:
  ArrivingBytes(std::vector<uint8_t> bytes, uint64_t step) : bytes_(std::move(bytes)), step_(step) {
    arrived_ = step_ ? 0 : bytes_.size();
  }
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, void* buffer, size_t size, size_t* got) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t end = std::min<uint64_t>(offset + size, bytes_.size());
    if (end > arrived_) arrived_ = std::min<uint64_t>(bytes_.size(), (end + step_ - 1) / step_ * step_);
    *got = offset < end ? static_cast<size_t>(end - offset) : 0;
    if (*got) std::memcpy(buffer, bytes_.data() + offset, *got);
    return true;
  }
  uint64_t ArrivedEnd(uint64_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::max(offset, arrived_);
  }
  uint64_t ArrivalStep() const override { return step_; }

 private:
  std::vector<uint8_t> bytes_;
  const uint64_t step_;
  std::mutex mutex_;
  uint64_t arrived_;
};

class Collected : public FolderOutput {
 public:
  explicit Collected(size_t failAt = SIZE_MAX) : failAt_(failAt) {}
  int Write(const uint8_t* data, size_t size) override {
    if (bytes.size() + size > failAt_) return kErrorWrite;
    bytes.insert(bytes.end(), data, data + size);
    return kOk;
  }
  std::vector<uint8_t> bytes;

 private:
  size_t failAt_;
};

struct Outcome {
  int result;
  std::vector<uint8_t> bytes;
  DecodeReport report;
};
Outcome Decode(const std::vector<uint8_t>& packed, uint64_t unpackSize, uint64_t step, unsigned threads,
               size_t budget, size_t failAt = SIZE_MAX) {
  ArrivingBytes source(packed, step);
  Outcome o{};
  DecodeLimits limits;
  limits.threads = threads;
  limits.helperMemory = budget;
  limits.report = &o.report;
  LimitedAlloc alloc;
  InitLimitedAlloc(&alloc, limits.maxAllocation);
  Collected out(failAt);
  const Lzma2Stream stream{0, packed.size(), unpackSize, kDictionaryProp};
  {
    // Read as the coder graph reads a stage; a failing output ends the
    // reading, and the reader's end stops its helpers.
    Lzma2BlockReader reader(source, stream, limits, &alloc);
    std::vector<uint8_t> piece(kBlockSize / 3);
    for (;;) {
      size_t got = 0;
      o.result = reader.Read(piece.data(), piece.size(), &got);
      if (o.result != kOk || got == 0) break;
      o.result = out.Write(piece.data(), got);
      if (o.result != kOk) break;
    }
  }
  if (o.result == kOk && out.bytes.size() != unpackSize) o.result = kErrorData;
  o.bytes = std::move(out.bytes);
  return o;
}

TEST(BlockDecoderTest, HelpersFollowTheInputThatWaits) {
  const PackedStream s = Pack(kBlocks);
  const size_t roomy = 8 * kBlockSize;
  struct Case {
    const char* name;
    uint64_t step;  // 0: every byte there from the start
    unsigned threads;
    size_t budget;
    bool helped;
  } cases[] = {
      {"everything there: helpers decode ahead", 0, 4, roomy, true},
      {"the line is the bound: one thread keeps up", 256 << 10, 4, roomy, false},
      {"the last of two large arrivals: one thread keeps up", 4 << 20, 4, roomy, false},
      {"one thread allowed", 0, 1, roomy, false},
      {"no room for a helper's dictionary and output", 0, 4, kBlockSize - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Decode(s.packed, s.plain.size(), c.step, c.threads, c.budget);
    ASSERT_EQ(o.result, kOk);
    EXPECT_TRUE(o.bytes == s.plain) << "the bytes differ";
    EXPECT_EQ(o.report.helped > 0, c.helped) << o.report.helped << " of " << o.report.blocks;
    EXPECT_EQ(o.report.mostThreads > 1, c.helped);
    EXPECT_LE(o.report.mostThreads, c.threads);
    EXPECT_LE(o.report.mostHeld, c.budget);
  }
}

// A helper's block takes room in the budget for all of it, given back piece
// by piece as it is written; a block larger than the budget stays with the
// calling thread.
TEST(BlockDecoderTest, BlocksDecodeAheadWithinTheBudget) {
  constexpr size_t kLargeBlock = size_t(8) << 20;
  const PackedStream s = Pack(4, kLargeBlock);
  for (size_t budget : {size_t(7) << 20, size_t(12) << 20, size_t(40) << 20}) {
    SCOPED_TRACE(budget >> 20);
    const Outcome o = Decode(s.packed, s.plain.size(), 0, 3, budget);
    ASSERT_EQ(o.result, kOk);
    EXPECT_TRUE(o.bytes == s.plain) << "the bytes differ";
    EXPECT_EQ(o.report.helped > 0, budget >= kLargeBlock);
    EXPECT_LE(o.report.mostHeld, budget);
    EXPECT_LE(o.report.mostThreads, 3u);
  }
}

// Room for one helper's dictionary only: the calling thread keeps decoding
// every other block (it would otherwise only write while one helper decodes).
TEST(BlockDecoderTest, OneHelperLeavesEveryOtherBlockToTheCallingThread) {
  const PackedStream s = Pack(kBlocks);
  // Its dictionaries' share (a quarter) holds one 512 KiB dictionary (the
  // stream's dictionary byte), not two.
  const size_t budget = size_t(3) << 20;
  const Outcome o = Decode(s.packed, s.plain.size(), 0, 4, budget);
  ASSERT_EQ(o.result, kOk);
  EXPECT_TRUE(o.bytes == s.plain) << "the bytes differ";
  EXPECT_GT(o.report.helped, 0u);
  EXPECT_LE(o.report.helped, (kBlocks + 1) / 2);
}

TEST(BlockDecoderTest, DamageAndAFailingOutputEndTheDecode) {
  const PackedStream s = Pack(kBlocks);
  // A byte inside a late block's data, and a control byte no stream has.
  std::vector<uint8_t> flipped = s.packed;
  flipped[flipped.size() * 3 / 4] ^= 0x55;
  std::vector<uint8_t> badControl = s.packed;
  badControl[0] = 0x40;
  std::vector<uint8_t> cut(s.packed.begin(), s.packed.begin() + s.packed.size() / 2);
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const Outcome damaged = Decode(flipped, s.plain.size(), 0, threads, 8 * kBlockSize);
    // Raw LZMA2 carries no check of its own (the folder's CRC catches what
    // decodes): the damage fails or comes out different, never as the original.
    EXPECT_TRUE(damaged.result != kOk || damaged.bytes != s.plain) << "damage decoded as the original";
    EXPECT_NE(Decode(badControl, s.plain.size(), 0, threads, 8 * kBlockSize).result, kOk);
    EXPECT_NE(Decode(cut, s.plain.size(), 0, threads, 8 * kBlockSize).result, kOk);
    const Outcome stopped = Decode(s.packed, s.plain.size(), 0, threads, 8 * kBlockSize, 3 * kBlockSize + 5);
    EXPECT_EQ(stopped.result, kErrorWrite);
    EXPECT_LE(stopped.bytes.size(), 3 * kBlockSize + 5);
  }
}

}  // namespace
}  // namespace sevenzip32
