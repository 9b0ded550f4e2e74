/*
 * Decodes one folder of a 7z archive and hands the unpacked bytes to an output piece by piece. The
 * folder's description is parsed into a graph of coders; starting at the coder whose output is the
 * folder's own, pull stages are built recursively down to the packed byte ranges. Reading the top
 * stage makes it draw input from the stages below it. The stages count down the bytes they still
 * owe, which bounds their output and turns an early end of input into an error. A stored folder
 * CRC is compared only after the last piece was delivered.
 */
#include "folder_decoder.h"

#include "block_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "7zCrc.h"
#include "Bcj2.h"
#include "Bra.h"
#include "CpuArch.h"
#include "Delta.h"
#include "Lzma2Dec.h"
#include "LzmaDec.h"
#include "Ppmd7.h"

namespace sevenzip32 {
namespace {

// Method identifiers as the 7z format stores them.
constexpr uint32_t kMethodCopy = 0;
constexpr uint32_t kMethodDelta = 3;
constexpr uint32_t kMethodArm64 = 0xa;
constexpr uint32_t kMethodRiscv = 0xb;
constexpr uint32_t kMethodLzma2 = 0x21;
constexpr uint32_t kMethodLzma = 0x30101;
constexpr uint32_t kMethodPpmd = 0x30401;
constexpr uint32_t kMethodBcj = 0x3030103;
constexpr uint32_t kMethodBcj2 = 0x303011B;
constexpr uint32_t kMethodPpc = 0x3030205;
constexpr uint32_t kMethodIa64 = 0x3030401;
constexpr uint32_t kMethodArm = 0x3030501;
constexpr uint32_t kMethodArmt = 0x3030701;
constexpr uint32_t kMethodSparc = 0x3030805;

// Piece sizes: large enough that per-call overhead vanishes, small enough
// that a deep coder chain stays within a few megabytes.
constexpr size_t kCoderInputBuffer = size_t(1) << 18;
constexpr size_t kFilterBuffer = size_t(1) << 18;
constexpr size_t kBcj2StreamBuffer = size_t(1) << 16;  // multiple of 4
constexpr size_t kFolderPiece = size_t(1) << 20;

// A pull stage of the coder graph: gives its output in pieces.
class Source {
 public:
  // Stages are owned and destroyed through pointers to this base, so the destructor has to be
  // virtual for decoder memory and nested inputs to be released.
  virtual ~Source() = default;
  // `*got` == 0 with kOk: the stage has given all its bytes.
  virtual int Read(uint8_t* buffer, size_t size, size_t* got) = 0;
};

class FolderGraph;

int ErrorOfSRes(SRes res);
int ReadFull(Source& source, uint8_t* buffer, size_t size, size_t* got);
uint32_t ClippedDictionary(uint32_t dictionary, uint64_t outSize);
uint32_t Lzma2Dictionary(unsigned prop);
int DecodePulled(FolderGraph& graph, FolderOutput& out);

void* LimitedAllocate(ISzAllocPtr p, size_t size);
void LimitedFree(ISzAllocPtr p, void* address);

// One packed stream: a byte range of the archive.
class PackSource : public Source {
 public:
  PackSource(ByteSource& source, uint64_t offset, uint64_t size)
      : source_(source), offset_(offset), left_(size) {}
  int Read(uint8_t* buffer, size_t size, size_t* got) override {
    *got = 0;
    // The minimum is taken in 64 bits before narrowing, so a 5 GiB stream read with a 256 KiB
    // buffer gives 256 KiB even where size_t has 32 bits.
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, left_));
    if (want == 0) return kOk;
    size_t read = 0;
    if (!source_.ReadAt(offset_, buffer, want, &read)) return kErrorRead;
    // The header promised these bytes: fewer means a cut or missing volume.
    if (read < want) return kErrorTruncated;
    // Position and remainder move only after a complete read; a failed one leaves both as they
    // were.
    offset_ += read;
    left_ -= read;
    *got = read;
    return kOk;
  }

 private:
  ByteSource& source_;
  uint64_t offset_;
  uint64_t left_;
};

// Common part of the stages that read their input through a buffer.
class BufferedInput {
 protected:
  explicit BufferedInput(std::unique_ptr<Source> input) : input_(std::move(input)), buffer_(kCoderInputBuffer) {}
  // Refills when empty; false with *error set on a failure of the input.
  bool Refill(int* error) {
    *error = kOk;
    // True does not promise bytes: after the end of the input the buffer stays empty, and callers
    // see that by pos_ == lim_ together with ended_. Once ended_ is set the input is not asked
    // again.
    if (pos_ < lim_ || ended_) return true;
    pos_ = lim_ = 0;
    *error = input_->Read(buffer_.data(), buffer_.size(), &lim_);
    if (*error != kOk) return false;
    if (lim_ == 0) ended_ = true;
    return true;
  }
  std::unique_ptr<Source> input_;
  std::vector<uint8_t> buffer_;
  // The unread input is buffer_[pos_, lim_), with pos_ <= lim_. A refill happens only when that
  // range is empty, so no pending byte is overwritten.
  size_t pos_ = 0, lim_ = 0;
  bool ended_ = false;
};

// The decoded size of a dictionary never exceeds the stage's output, so a
// dictionary larger than that is clipped: small nested archives made with a
// 64 MiB dictionary then need only kilobytes.
uint32_t ClippedDictionary(uint32_t dictionary, uint64_t outSize) {
  const uint64_t floor = 4096;
  // With a 64 MiB dictionary, 10,000 bytes of output give 10,000 and 100 bytes give the floor of
  // 4096; a 1 MiB dictionary before 5 GiB of output stays 1 MiB. The cast loses nothing, as it is
  // reached only when the value is below a 32-bit one.
  uint64_t wanted = std::max<uint64_t>(outSize, floor);
  return wanted < dictionary ? static_cast<uint32_t>(wanted) : dictionary;
}

class LzmaSource : public Source, BufferedInput {
 public:
  LzmaSource(std::unique_ptr<Source> input, uint64_t outSize, const LimitedAlloc* alloc)
      : BufferedInput(std::move(input)), left_(outSize), alloc_(alloc) {
    // Clears the decoder's pointers, so the destructor can free it even when Init failed or never
    // ran.
    LzmaDec_CONSTRUCT(&dec_)
  }
  ~LzmaSource() override { LzmaDec_Free(&dec_, &alloc_->vt); }
  // Has to succeed before the first Read, and relies on left_ still being the full output size
  // when it clips the dictionary.
  int Init(const uint8_t* props, unsigned propsSize) {
    if (propsSize != LZMA_PROPS_SIZE) return kErrorUnsupported;
    uint8_t clipped[LZMA_PROPS_SIZE];
    std::memcpy(clipped, props, LZMA_PROPS_SIZE);
    // The dictionary size is the little-endian word behind the first property byte. It is changed
    // in a local copy because props points into the archive's own tables.
    SetUi32(clipped + 1, ClippedDictionary(GetUi32(props + 1), left_));
    SRes res = LzmaDec_Allocate(&dec_, clipped, LZMA_PROPS_SIZE, &alloc_->vt);
    if (res != SZ_OK) return ErrorOfSRes(res);
    LzmaDec_Init(&dec_);
    return kOk;
  }
  int Read(uint8_t* buffer, size_t size, size_t* got) override {
    *got = 0;
    // Loops because the decoder may consume input without giving output yet. Returning zero bytes
    // at that point would tell the caller that the stage has ended.
    while (left_ > 0 && size > 0) {
      int error;
      if (!Refill(&error)) return error;
      // Both lengths go in as room or bytes available and come back as bytes written or consumed,
      // so they are set anew on each round.
      SizeT outLen = static_cast<SizeT>(std::min<uint64_t>(size, left_));
      SizeT inLen = lim_ - pos_;
      ELzmaStatus status;
      // LZMA_FINISH_ANY lets the decoder stop wherever the output buffer fills up, even inside a
      // match; it keeps the rest in its state for the next call.
      SRes res = LzmaDec_DecodeToBuf(&dec_, buffer, &outLen, buffer_.data() + pos_, &inLen, LZMA_FINISH_ANY, &status);
      pos_ += inLen;
      left_ -= outLen;
      if (res != SZ_OK) return kErrorData;
      if (outLen > 0) {
        *got = outLen;
        return kOk;
      }
      // No output: an end mark before the promised size, or the input ran dry.
      if (status == LZMA_STATUS_FINISHED_WITH_MARK || (inLen == 0 && (ended_ || pos_ < lim_))) return kErrorData;
    }
    // Reached when the promised size has been given (or size was 0), so the caller gets kOk with
    // *got at 0. No end mark is asked for behind the last byte.
    return kOk;
  }

 private:
  CLzmaDec dec_;
  uint64_t left_;
  const LimitedAlloc* alloc_;
};

// Even and odd values alternate between 2 and 3 times a power of two: 24 gives 2 << 23 (16 MiB),
// 25 gives 3 << 23 (24 MiB). The value 40 is handled apart because 2 << 31 does not fit in 32
// bits.
uint32_t Lzma2Dictionary(unsigned prop) {
  return prop == 40 ? 0xFFFFFFFFu : (2u | (prop & 1)) << (prop / 2 + 11);
}

class Lzma2Source : public Source, BufferedInput {
 public:
  Lzma2Source(std::unique_ptr<Source> input, uint64_t outSize, const LimitedAlloc* alloc)
      : BufferedInput(std::move(input)), left_(outSize), alloc_(alloc) {
    Lzma2Dec_CONSTRUCT(&dec_)
  }
  ~Lzma2Source() override { Lzma2Dec_Free(&dec_, &alloc_->vt); }
  int Init(const uint8_t* props, unsigned propsSize) {
    if (propsSize != 1 || props[0] > 40) return kErrorUnsupported;
    // Lowers the property as long as the next smaller dictionary still covers the whole output.
    // With prop 24 (16 MiB) and 1 MiB to produce it stops at 16, which is exactly 1 MiB, since 15
    // would give only 768 KiB.
    unsigned prop = props[0];
    while (prop > 0 && Lzma2Dictionary(prop - 1) >= std::max<uint64_t>(left_, 4096)) --prop;
    SRes res = Lzma2Dec_Allocate(&dec_, static_cast<Byte>(prop), &alloc_->vt);
    if (res != SZ_OK) return ErrorOfSRes(res);
    Lzma2Dec_Init(&dec_);
    return kOk;
  }
  int Read(uint8_t* buffer, size_t size, size_t* got) override {
    *got = 0;
    // Works like the LZMA stage: a round that only consumed input is repeated, so zero bytes with
    // kOk keeps meaning the end.
    while (left_ > 0 && size > 0) {
      int error;
      if (!Refill(&error)) return error;
      SizeT outLen = static_cast<SizeT>(std::min<uint64_t>(size, left_));
      SizeT inLen = lim_ - pos_;
      ELzmaStatus status;
      SRes res = Lzma2Dec_DecodeToBuf(&dec_, buffer, &outLen, buffer_.data() + pos_, &inLen, LZMA_FINISH_ANY, &status);
      pos_ += inLen;
      left_ -= outLen;
      if (res != SZ_OK) return kErrorData;
      if (outLen > 0) {
        *got = outLen;
        return kOk;
      }
      if (status == LZMA_STATUS_FINISHED_WITH_MARK || (inLen == 0 && (ended_ || pos_ < lim_))) return kErrorData;
    }
    return kOk;
  }

 private:
  CLzma2Dec dec_;
  uint64_t left_;
  const LimitedAlloc* alloc_;
};

class PpmdSource : public Source, BufferedInput {
 public:
  PpmdSource(std::unique_ptr<Source> input, uint64_t outSize, const LimitedAlloc* alloc)
      : BufferedInput(std::move(input)), left_(outSize), alloc_(alloc) {
    Ppmd7_Construct(&ppmd_);
    // The range decoder calls back with a pointer to vt, and ReadByte finds the stage again
    // through self. The object therefore must stay at its address once constructed.
    reader_.vt.Read = ReadByte;
    reader_.self = this;
  }
  ~PpmdSource() override { Ppmd7_Free(&ppmd_, &alloc_->vt); }
  int Init(const uint8_t* props, unsigned propsSize) {
    if (propsSize != 5) return kErrorUnsupported;
    unsigned order = props[0];
    // The properties are one byte for the model order and a little-endian word for its memory
    // size. Both are checked against the library's limits before anything is allocated.
    uint32_t memSize = GetUi32(props + 1);
    if (order < PPMD7_MIN_ORDER || order > PPMD7_MAX_ORDER || memSize < PPMD7_MIN_MEM_SIZE ||
        memSize > PPMD7_MAX_MEM_SIZE)
      return kErrorUnsupported;
    if (!Ppmd7_Alloc(&ppmd_, memSize, &alloc_->vt)) return kErrorMemory;
    Ppmd7_Init(&ppmd_, order);
    ppmd_.rc.dec.Stream = &reader_.vt;
    return kOk;
  }
  int Read(uint8_t* buffer, size_t size, size_t* got) override {
    *got = 0;
    if (left_ == 0) return kOk;
    // Starting the range decoder already consumes input bytes, so it waits for the first Read;
    // building the graph then reads nothing from the packed stream here.
    if (!started_) {
      started_ = true;
      if (!Ppmd7z_RangeDec_Init(&ppmd_.rc.dec)) return extraError();
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(size, left_));
    for (size_t i = 0; i < n; ++i) {
      int symbol = Ppmd7z_DecodeSymbol(&ppmd_);
      // extra_ is tested after each symbol, so one that was decoded with the help of made-up zeros
      // is dropped rather than stored.
      if (extra_ || symbol < 0) return extraError();
      buffer[i] = static_cast<uint8_t>(symbol);
    }
    left_ -= n;
    *got = n;
    // After the last promised byte the range decoder must be in its proper final state; otherwise
    // the data was damaged even though enough symbols came out.
    if (left_ == 0 && !Ppmd7z_RangeDec_IsFinishedOK(&ppmd_.rc.dec)) return kErrorData;
    return kOk;
  }

 private:
  struct ByteReader {
    IByteIn vt;
    PpmdSource* self;
  };
  // The range decoder reads byte by byte; past the end of the input it gets
  // zeros and the stage fails instead of inventing output.
  static Byte ReadByte(IByteInPtr p) {
    // The cast works because vt is the first member of ByteReader.
    PpmdSource* self = reinterpret_cast<const ByteReader*>(p)->self;
    if (self->pos_ == self->lim_) {
      int error;
      // The callback has no way to return an error, so it is kept in inputError_ and reported by
      // Read through extraError.
      if (!self->Refill(&error)) self->inputError_ = error;
      if (self->pos_ == self->lim_) {
        self->extra_ = true;
        return 0;
      }
    }
    return self->buffer_[self->pos_++];
  }
  // A failure of the input takes precedence, so a read error or a missing volume is not reported
  // as damaged data.
  int extraError() const { return inputError_ != kOk ? inputError_ : kErrorData; }

  CPpmd7 ppmd_;
  ByteReader reader_;
  uint64_t left_;
  const LimitedAlloc* alloc_;
  bool started_ = false;
  bool extra_ = false;
  int inputError_ = kOk;
};

// Pass-through of a stored stream, held to its declared size.
class CopySource : public Source {
 public:
  CopySource(std::unique_ptr<Source> input, uint64_t outSize) : input_(std::move(input)), left_(outSize) {}
  int Read(uint8_t* buffer, size_t size, size_t* got) override {
    *got = 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, left_));
    if (want == 0) return kOk;
    int error = input_->Read(buffer, want, got);
    if (error != kOk) return error;
    // left_ is above zero here, so an input that has ended is shorter than the declared size.
    if (*got == 0) return kErrorData;
    left_ -= *got;
    return kOk;
  }

 private:
  std::unique_ptr<Source> input_;
  uint64_t left_;
};

// The branch converters and Delta: they rewrite bytes in place but may hold
// back a few bytes at the end of a piece until the next piece shows whether
// an instruction continues there.
class FilterSource : public Source {
 public:
  FilterSource(std::unique_ptr<Source> input, uint64_t outSize, uint32_t method)
      : input_(std::move(input)), left_(outSize), method_(method), buffer_(kFilterBuffer) {}
  int Init(const uint8_t* props, unsigned propsSize) {
    switch (method_) {
      case kMethodDelta:
        if (propsSize != 1) return kErrorUnsupported;
        // The property holds the distance less one: 0 means a distance of 1 byte, 255 one of 256.
        delta_ = props[0] + 1u;
        Delta_Init(deltaState_);
        return kOk;
      case kMethodArm64:
      case kMethodRiscv:
        // An optional start address for the converter; without properties pc_ stays 0. It must be
        // aligned to the instruction size, 4 bytes for ARM64 and 2 for RISC-V.
        if (propsSize == 4) pc_ = GetUi32(props);
        else if (propsSize != 0) return kErrorUnsupported;
        if (method_ == kMethodArm64 ? (pc_ & 3) != 0 : (pc_ & 1) != 0) return kErrorUnsupported;
        return kOk;
      case kMethodBcj:
        x86State_ = Z7_BRANCH_CONV_ST_X86_STATE_INIT_VAL;
        return kOk;
      default:
        return kOk;
    }
  }
  int Read(uint8_t* buffer, size_t size, size_t* got) override {
    *got = 0;
    // Runs until converted bytes are ready. The end shows only when the input returns zero bytes:
    // an input of exactly 256 KiB fills the buffer with ended_ still false, and a further round
    // finds the end with nothing left to convert.
    while (pos_ == converted_) {
      if (ended_ && converted_ == end_) {
        // All input passed through; anything short of the size is damage.
        return left_ == 0 ? kOk : kErrorData;
      }
      // Move the held-back tail to the front and top the buffer up.
      std::memmove(buffer_.data(), buffer_.data() + converted_, end_ - converted_);
      end_ -= converted_;
      pos_ = converted_ = 0;
      // Fills the buffer completely where it can, since the input may give short pieces and a
      // converter needs whole instructions to make progress.
      while (!ended_ && end_ < buffer_.size()) {
        size_t n = 0;
        int error = input_->Read(buffer_.data() + end_, buffer_.size() - end_, &n);
        if (error != kOk) return error;
        if (n == 0) ended_ = true;
        end_ += n;
      }
      // Ten bytes through the ARM converter: it handles 8 and holds back 2. If the input has
      // ended, converted_ is then raised to 10 and the last two pass unchanged; otherwise they
      // move to the front for the next round.
      converted_ = Convert(buffer_.data(), end_);
      if (ended_) converted_ = end_;  // the unconvertible tail is plain data
    }
    // The clamp to SIZE_MAX keeps a 64-bit remainder from being cut when size_t is narrower.
    // Converted bytes beyond the declared size are not given out.
    size_t n = std::min({size, converted_ - pos_, static_cast<size_t>(std::min<uint64_t>(left_, SIZE_MAX))});
    if (n == 0) return left_ == 0 ? kOk : kErrorData;
    std::memcpy(buffer, buffer_.data() + pos_, n);
    pos_ += n;
    left_ -= n;
    *got = n;
    return kOk;
  }

 private:
  size_t Convert(uint8_t* data, size_t size) {
    uint8_t* end = data + size;
    switch (method_) {
      case kMethodDelta:
        Delta_Decode(deltaState_, delta_, data, size);
        break;
      case kMethodBcj: end = z7_BranchConvSt_X86_Dec(data, size, pc_, &x86State_); break;
      case kMethodPpc: end = Z7_BRANCH_CONV_DEC(PPC)(data, size, pc_); break;
      case kMethodIa64: end = Z7_BRANCH_CONV_DEC(IA64)(data, size, pc_); break;
      case kMethodArm: end = Z7_BRANCH_CONV_DEC(ARM)(data, size, pc_); break;
      case kMethodArmt: end = Z7_BRANCH_CONV_DEC(ARMT)(data, size, pc_); break;
      case kMethodSparc: end = Z7_BRANCH_CONV_DEC(SPARC)(data, size, pc_); break;
      case kMethodArm64: end = Z7_BRANCH_CONV_DEC(ARM64)(data, size, pc_); break;
      case kMethodRiscv: end = Z7_BRANCH_CONV_DEC(RISCV)(data, size, pc_); break;
      default: break;
    }
    size_t done = static_cast<size_t>(end - data);
    // Advances by the converted bytes only. The held-back tail is presented again in the next call
    // and must then have the same address, because the converters compute targets from it.
    pc_ += static_cast<uint32_t>(done);
    return done;
  }

  std::unique_ptr<Source> input_;
  uint64_t left_;
  uint32_t method_;
  std::vector<uint8_t> buffer_;
  // Always pos_ <= converted_ <= end_: bytes before pos_ are given out, those up to converted_ are
  // ready, and those up to end_ wait for conversion.
  size_t pos_ = 0, converted_ = 0, end_ = 0;
  bool ended_ = false;
  uint32_t pc_ = 0;
  uint32_t x86State_ = 0;
  unsigned delta_ = 1;
  Byte deltaState_[DELTA_STATE_SIZE];
};

// BCJ2 joins four streams: the main code, call and jump targets, and the
// range-coded choices.
class Bcj2Source : public Source {
 public:
  Bcj2Source(std::unique_ptr<Source> inputs[BCJ2_NUM_STREAMS], uint64_t outSize) : left_(outSize) {
    for (int i = 0; i < BCJ2_NUM_STREAMS; ++i) {
      inputs_[i] = std::move(inputs[i]);
      buffers_[i].resize(kBcj2StreamBuffer);
    }
    Bcj2Dec_Init(&dec_);
    // All four ranges start empty, so the decoder asks for each stream when it first needs it. It
    // keeps raw pointers into buffers_, which must not be resized from here on.
    for (int i = 0; i < BCJ2_NUM_STREAMS; ++i) dec_.bufs[i] = dec_.lims[i] = buffers_[i].data();
  }
  int Read(uint8_t* buffer, size_t size, size_t* got) override {
    *got = 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, left_));
    if (want == 0) return kOk;
    dec_.dest = buffer;
    dec_.destLim = buffer + want;
    while (dec_.dest != dec_.destLim) {
      uint8_t* before = dec_.dest;
      if (Bcj2Dec_Decode(&dec_) != SZ_OK) return kErrorData;
      if (dec_.dest == dec_.destLim) break;
      // When the decoder stops short of destLim, state below BCJ2_NUM_STREAMS is the number of the
      // stream that ran out.
      unsigned stream = dec_.state;
      if (stream >= BCJ2_NUM_STREAMS) {
        // Here the decoder did not ask for input. Without any new output either, another call
        // would repeat the same state forever.
        if (dec_.dest == before) return kErrorData;
        continue;
      }
      size_t n = 0;
      // Filled as far as possible instead of by a single Read, because a short piece from the
      // stage below could split a 32-bit target.
      int error = ReadFull(*inputs_[stream], buffers_[stream].data(), buffers_[stream].size(), &n);
      if (error != kOk) return error;
      // Call and jump targets are whole 32-bit words; the decoder reads four at a time.
      if (n == 0 || (BCJ2_IS_32BIT_STREAM(stream) && (n & 3) != 0)) return kErrorData;
      dec_.bufs[stream] = buffers_[stream].data();
      dec_.lims[stream] = buffers_[stream].data() + n;
    }
    size_t n = static_cast<size_t>(dec_.dest - buffer);
    left_ -= n;
    *got = n;
    return kOk;
  }

 private:
  std::unique_ptr<Source> inputs_[BCJ2_NUM_STREAMS];
  std::vector<uint8_t> buffers_[BCJ2_NUM_STREAMS];
  CBcj2Dec dec_;
  uint64_t left_;
};

// An LZMA2 stage read straight from its packed stream, its independent
// blocks decoded ahead on further threads while arrived input waits.
class BlockSource : public Source {
 public:
  BlockSource(ByteSource& source, const Lzma2Stream& stream, const DecodeLimits& limits, const LimitedAlloc* alloc)
      : reader_(source, stream, limits, alloc) {}
  int Read(uint8_t* buffer, size_t size, size_t* got) override { return reader_.Read(buffer, size, got); }

 private:
  Lzma2BlockReader reader_;
};

// The folder's coder graph as stored: coders, bonds and packed streams.
class FolderGraph {
 public:
  FolderGraph(const CSzArEx& db, uint32_t folderIndex, ByteSource& source, const DecodeLimits& limits,
              const LimitedAlloc* alloc)
      : db_(db), folderIndex_(folderIndex), source_(source), limits_(limits), alloc_(alloc) {}

  // Must succeed before any other method is used, and takes folderIndex_ to be in range. The
  // pointers it sets lead into db's tables, so db has to outlive the graph.
  int Parse() {
    const CSzAr& ar = db_.db;
    size_t begin = ar.FoCodersOffsets[folderIndex_];
    propsData_ = ar.CodersData + begin;
    CSzData sd{propsData_, ar.FoCodersOffsets[folderIndex_ + 1] - begin};
    if (SzGetNextFolderItem(&folder_, &sd) != SZ_OK) return kErrorUnsupported;
    unpackSizes_ = ar.CoderUnpackSizes + ar.FoToCoderUnpackSizes[folderIndex_];
    packPositions_ = ar.PackPositions + ar.FoStartPackStreamIndex[folderIndex_];
    // Input streams are numbered through the whole folder. A BCJ2 coder with four streams followed
    // by two single-stream coders gets the first numbers 0, 4 and 5; bonds and packed streams
    // refer to these numbers.
    uint32_t first = 0;
    for (uint32_t c = 0; c < folder_.NumCoders; ++c) {
      firstStream_[c] = first;
      first += folder_.Coders[c].NumStreams;
    }
    return kOk;
  }
  const CSzFolder& folder() const { return folder_; }
  uint64_t UnpackSize(uint32_t coder) const { return unpackSizes_[coder]; }
  const uint8_t* Props(uint32_t coder) const { return propsData_ + folder_.Coders[coder].PropsOffset; }
  uint64_t PackOffset(uint32_t k) const { return db_.dataPos + packPositions_[k]; }
  // Sizes are differences of neighbouring positions: with 0, 100 and 250, stream 1 starts at 100
  // and has 150 bytes.
  uint64_t PackSize(uint32_t k) const { return packPositions_[k + 1] - packPositions_[k]; }
  std::unique_ptr<PackSource> Pack(uint32_t k) const {
    return std::make_unique<PackSource>(source_, PackOffset(k), PackSize(k));
  }

  // Builds the pull stage whose output is coder `coder`'s output.
  int Build(uint32_t coder, std::unique_ptr<Source>* out) {
    // Each coder may be built once. This ends the recursion on a cycle and also refuses a coder
    // whose output is wanted twice.
    if (coder >= folder_.NumCoders || used_[coder]) return kErrorNotArchive;  // a loop in the graph
    used_[coder] = true;
    const CSzCoderInfo& info = folder_.Coders[coder];
    std::unique_ptr<Source> inputs[BCJ2_NUM_STREAMS];
    // Must come before the loop below, which fills the fixed array inputs by stream number.
    if (info.NumStreams > BCJ2_NUM_STREAMS) return kErrorUnsupported;
    // Tried before the inputs are built, because the block reader takes the packed range itself
    // and needs no stage beneath it.
    if (BlockDecodable(coder)) {
      const uint32_t k = PackIndexOf(firstStream_[coder]);
      blocksTaken_ = true;
      const Lzma2Stream stream{PackOffset(k), PackSize(k), UnpackSize(coder), Props(coder)[0]};
      *out = std::make_unique<BlockSource>(source_, stream, limits_, alloc_);
      return kOk;
    }
    // Inputs are built in stream order, so under BCJ2 the main stream's coder is the first that
    // can claim the threads.
    for (uint32_t i = 0; i < info.NumStreams; ++i) {
      int error = BuildInput(firstStream_[coder] + i, &inputs[i]);
      if (error != kOk) return error;
    }
    const uint8_t* props = Props(coder);
    unsigned propsSize = info.PropsSize;
    uint64_t size = UnpackSize(coder);
    uint32_t method = info.MethodID;
    if (method == kMethodBcj2) {
      if (info.NumStreams != BCJ2_NUM_STREAMS) return kErrorUnsupported;
      *out = std::make_unique<Bcj2Source>(inputs, size);
      return kOk;
    }
    if (info.NumStreams != 1) return kErrorUnsupported;
    switch (method) {
      case kMethodCopy:
        *out = std::make_unique<CopySource>(std::move(inputs[0]), size);
        return kOk;
      case kMethodLzma: return Finish<LzmaSource>(std::move(inputs[0]), size, props, propsSize, out);
      case kMethodLzma2: return Finish<Lzma2Source>(std::move(inputs[0]), size, props, propsSize, out);
      case kMethodPpmd: return Finish<PpmdSource>(std::move(inputs[0]), size, props, propsSize, out);
      case kMethodDelta:
      case kMethodBcj:
      case kMethodPpc:
      case kMethodIa64:
      case kMethodArm:
      case kMethodArmt:
      case kMethodSparc:
      case kMethodArm64:
      case kMethodRiscv: {
        auto filter = std::make_unique<FilterSource>(std::move(inputs[0]), size, method);
        int error = filter->Init(props, propsSize);
        if (error != kOk) return error;
        *out = std::move(filter);
        return kOk;
      }
      default:
        return kErrorUnsupported;
    }
  }

 private:
  template <typename T>
  int Finish(std::unique_ptr<Source> input, uint64_t size, const uint8_t* props, unsigned propsSize,
             std::unique_ptr<Source>* out) {
    // The new stage owns its input from here on; if Init fails, both are destroyed and *out is
    // left untouched.
    auto stage = std::make_unique<T>(std::move(input), size, alloc_);
    int error = stage->Init(props, propsSize);
    if (error != kOk) return error;
    *out = std::move(stage);
    return kOk;
  }
  // One LZMA2 coder of the folder, read straight from a packed stream, may
  // decode by blocks (the one given the threads: beside a filter, or BCJ2's
  // main stream, as alone).
  bool BlockDecodable(uint32_t coder) const {
    const CSzCoderInfo& info = folder_.Coders[coder];
    return limits_.threads >= 2 && !blocksTaken_ && info.MethodID == kMethodLzma2 && info.NumStreams == 1 &&
           info.PropsSize == 1 && Props(coder)[0] <= 40 && PackIndexOf(firstStream_[coder]) != kNoPack;
  }
  static constexpr uint32_t kNoPack = UINT32_MAX;
  uint32_t PackIndexOf(uint32_t stream) const {
    for (uint32_t k = 0; k < folder_.NumPackStreams; ++k)
      if (folder_.PackStreams[k] == stream) return k;
    return kNoPack;
  }
  int BuildInput(uint32_t stream, std::unique_ptr<Source>* out) {
    // A stream fed by a bond takes the output of another coder, and OutIndex is directly that
    // coder's number because each coder has one output. A stream found neither here nor among the
    // packed ones has no source.
    for (uint32_t b = 0; b < folder_.NumBonds; ++b)
      if (folder_.Bonds[b].InIndex == stream) return Build(folder_.Bonds[b].OutIndex, out);
    for (uint32_t k = 0; k < folder_.NumPackStreams; ++k)
      if (folder_.PackStreams[k] == stream) {
        *out = Pack(k);
        return kOk;
      }
    return kErrorNotArchive;
  }

  const CSzArEx& db_;
  uint32_t folderIndex_;
  ByteSource& source_;
  const DecodeLimits& limits_;
  const LimitedAlloc* alloc_;
  bool blocksTaken_ = false;
  CSzFolder folder_{};
  const uint8_t* propsData_ = nullptr;
  const UInt64* unpackSizes_ = nullptr;
  const UInt64* packPositions_ = nullptr;
  uint32_t firstStream_[SZ_NUM_CODERS_IN_FOLDER_MAX] = {};
  bool used_[SZ_NUM_CODERS_IN_FOLDER_MAX] = {};
};

// Checks the folder's own CRC on the way through, when one is stored.
class CheckedOutput : public FolderOutput {
 public:
  explicit CheckedOutput(FolderOutput& out) : out_(out) {}
  int Write(const uint8_t* data, size_t size) override {
    crc_ = CrcUpdate(crc_, data, size);
    produced_ += size;
    return out_.Write(data, size);
  }
  // Applies the final inversion to a copy, so the running value in crc_ is not disturbed.
  uint32_t Crc() const { return CRC_GET_DIGEST(crc_); }
  uint64_t produced() const { return produced_; }

 private:
  FolderOutput& out_;
  uint32_t crc_ = CRC_INIT_VAL;
  uint64_t produced_ = 0;
};

// The stages live only as long as this call, so their decoder memory is given back before the
// caller's allocator goes out of scope.
int DecodePulled(FolderGraph& graph, FolderOutput& out) {
  std::unique_ptr<Source> top;
  int error = graph.Build(graph.folder().UnpackStream, &top);
  if (error != kOk) return error;
  std::vector<uint8_t> piece(kFolderPiece);
  for (;;) {
    size_t got = 0;
    error = top->Read(piece.data(), piece.size(), &got);
    if (error != kOk) return error;
    if (got == 0) return kOk;
    error = out.Write(piece.data(), got);
    if (error != kOk) return error;
  }
}

// Codes without a counterpart of their own count as damaged data.
int ErrorOfSRes(SRes res) {
  switch (res) {
    case SZ_OK: return kOk;
    case SZ_ERROR_MEM: return kErrorMemory;
    case SZ_ERROR_CRC: return kErrorCrc;
    case SZ_ERROR_UNSUPPORTED: return kErrorUnsupported;
    case SZ_ERROR_INPUT_EOF: return kErrorTruncated;
    case SZ_ERROR_READ: return kErrorRead;
    case SZ_ERROR_NO_ARCHIVE:
    case SZ_ERROR_ARCHIVE: return kErrorNotArchive;
    default: return kErrorData;
  }
}

// A count below size together with kOk means that the source has ended; errors are passed on at
// once.
int ReadFull(Source& source, uint8_t* buffer, size_t size, size_t* got) {
  *got = 0;
  while (*got < size) {
    size_t n = 0;
    int error = source.Read(buffer + *got, size - *got, &n);
    if (error != kOk) return error;
    if (n == 0) break;
    *got += n;
  }
  return kOk;
}

void* LimitedAllocate(ISzAllocPtr p, size_t size) {
  const auto* self = reinterpret_cast<const LimitedAlloc*>(p);
  // The limit holds for each single request, not for their sum. The decoders take the null as a
  // failed allocation, which ends as kErrorMemory.
  if (size == 0 || size > self->limit) return nullptr;
  return std::malloc(size);
}

void LimitedFree(ISzAllocPtr, void* address) { std::free(address); }

}  // namespace

void InitLimitedAlloc(LimitedAlloc* alloc, size_t limit) {
  alloc->vt.Alloc = LimitedAllocate;
  alloc->vt.Free = LimitedFree;
  alloc->limit = limit;
}

// Pieces reach out before the folder's CRC is known, so a caller that gets kErrorCrc has already
// received all the data and must treat it as damaged.
int DecodeFolder(const CSzArEx& db, uint32_t folderIndex, ByteSource& source, const DecodeLimits& limits,
                 FolderOutput& out) {
  if (folderIndex >= db.db.NumFolders) return kErrorNotArchive;
  LimitedAlloc alloc;
  // The graph and its stages keep the address of alloc, both to allocate and to free, so it is
  // declared before them and outlives them.
  InitLimitedAlloc(&alloc, limits.maxAllocation);
  FolderGraph graph(db, folderIndex, source, limits, &alloc);
  int error = graph.Parse();
  if (error != kOk) return error;
  // Vals holds a meaningful value only for folders whose bit is set. The others write straight to
  // out, without the cost of a CRC.
  const bool hasCrc = SzBitWithVals_Check(&db.db.FolderCRCs, folderIndex);
  CheckedOutput checked(out);
  FolderOutput& target = hasCrc ? static_cast<FolderOutput&>(checked) : out;
  error = DecodePulled(graph, target);
  if (error != kOk) return error;
  if (hasCrc && checked.Crc() != db.db.FolderCRCs.Vals[folderIndex]) return kErrorCrc;
  return kOk;
}

}  // namespace sevenzip32
