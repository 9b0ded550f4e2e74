#include "block_decoder.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "Lzma2Dec.h"

namespace sevenzip32 {
namespace {

// Input is read in pieces of this size, by each thread for itself.
constexpr size_t kInputPiece = size_t(1) << 18;
// The calling thread writes its own output in pieces of this size, and a
// helper says how far it got after each such step of its block.
constexpr size_t kOutputPiece = size_t(1) << 20;
// A helper holds its whole block; a block this large stays with the calling
// thread, which needs only the dictionary for it.
constexpr uint64_t kHelperBlockMaximum = uint64_t(1) << 28;
// LZMA2 chunk headers: control byte, then sizes (and a properties byte).
constexpr size_t kChunkHeaderMaximum = 6;
constexpr uint8_t kControlEnd = 0x00;
constexpr uint8_t kControlCopyReset = 0x01;
constexpr uint8_t kControlCopy = 0x02;
constexpr uint8_t kControlLzma = 0x80;
constexpr uint8_t kControlLzmaReset = 0xE0;  // and above: the dictionary starts anew

int ErrorOf(SRes res) {
  switch (res) {
    case SZ_OK: return kOk;
    case SZ_ERROR_MEM: return kErrorMemory;
    case SZ_ERROR_UNSUPPORTED: return kErrorUnsupported;
    case SZ_ERROR_INPUT_EOF: return kErrorTruncated;
    case SZ_ERROR_READ: return kErrorRead;
    default: return kErrorData;
  }
}

uint32_t DictionaryOf(unsigned prop) { return prop == 40 ? 0xFFFFFFFFu : (2u | (prop & 1)) << (prop / 2 + 11); }

// A run of chunks from one dictionary reset to the next: it decodes with
// nothing of what came before.
struct Block {
  uint64_t packStart = 0, packEnd = 0;  // offsets in the source
  uint64_t unpackStart = 0, unpackSize = 0;
};

// Finds the blocks by reading only the chunk headers, as far as the input
// has arrived; never waits. Each header read is checked the way the decoder
// would check it, so a damaged stream fails here or in the decoder.
class BlockScanner {
 public:
  BlockScanner(ByteSource& source, const Lzma2Stream& stream)
      : source_(source), pos_(stream.packOffset), end_(stream.packOffset + stream.packSize),
        unpackLeft_(stream.unpackSize) {}

  // kOk with *found: the next block, whole. kOk without: its headers have not
  // all arrived yet, or the stream has no further block (ended()).
  int Next(Block* block, bool* found) {
    *found = false;
    while (!ended_) {
      uint8_t header[kChunkHeaderMaximum];
      size_t got = 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkHeaderMaximum, end_ - pos_));
      if (want == 0) {
        ended_ = true;  // the packed size ends the stream (no end mark)
        break;
      }
      if (source_.ArrivedEnd(pos_) < pos_ + want) return kOk;
      if (!source_.ReadAt(pos_, header, want, &got)) return kErrorRead;
      if (got == 0) return kErrorTruncated;
      if (header[0] == kControlEnd) {
        ended_ = true;
        break;
      }
      uint64_t headerSize = 0, payload = 0, unpack = 0;
      bool reset = false;
      if (header[0] == kControlCopyReset || header[0] == kControlCopy) {
        headerSize = 3;
        if (got < headerSize) return kErrorTruncated;
        unpack = payload = ((uint64_t(header[1]) << 8) | header[2]) + 1;
        reset = header[0] == kControlCopyReset;
      } else if (header[0] >= kControlLzma) {
        headerSize = ((header[0] >> 5) & 3) >= 2 ? 6 : 5;
        if (got < headerSize) return kErrorTruncated;
        unpack = ((uint64_t(header[0] & 0x1F) << 16) | (uint64_t(header[1]) << 8) | header[2]) + 1;
        payload = ((uint64_t(header[3]) << 8) | header[4]) + 1;
        reset = header[0] >= kControlLzmaReset;
      } else {
        return kErrorData;
      }
      // A stream begins with a dictionary reset.
      if (!open_ && !reset && unpackDone_ == 0) return kErrorData;
      if (open_ && reset) {
        // Read again as the next block's first chunk on the next call.
        *block = Close();
        *found = true;
        return kOk;
      }
      if (!open_) {
        open_ = true;
        current_ = Block{pos_, pos_, unpackDone_, 0};
      }
      if (headerSize + payload > end_ - pos_ || unpack > unpackLeft_) return kErrorData;
      pos_ += headerSize + payload;
      unpackLeft_ -= unpack;
      unpackDone_ += unpack;
      current_.unpackSize += unpack;
    }
    if (open_) {
      *block = Close();
      *found = true;
    }
    return kOk;
  }
  bool ended() const { return ended_ && !open_; }

 private:
  Block Close() {
    open_ = false;
    current_.packEnd = pos_;
    return current_;
  }

  ByteSource& source_;
  uint64_t pos_, end_;
  uint64_t unpackLeft_;
  uint64_t unpackDone_ = 0;
  bool open_ = false;
  bool ended_ = false;
  Block current_;
};

// Reads a range of the source in pieces, for one thread.
class RangeInput {
 public:
  RangeInput() : buffer_(kInputPiece) {}
  void Reset(uint64_t at, uint64_t end) {
    at_ = at;
    end_ = end;
    pos_ = lim_ = 0;
  }
  // Refills when empty; kOk with nothing left at the end of the range.
  int Fill(ByteSource& source) {
    if (pos_ < lim_ || at_ >= end_) return kOk;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), end_ - at_));
    size_t got = 0;
    if (!source.ReadAt(at_, buffer_.data(), want, &got)) return kErrorRead;
    // The header promised these bytes: fewer means a cut or missing volume.
    if (got < want) return kErrorTruncated;
    at_ += got;
    pos_ = 0;
    lim_ = got;
    return kOk;
  }
  const uint8_t* data() const { return buffer_.data() + pos_; }
  size_t left() const { return lim_ - pos_; }
  void Consume(size_t n) { pos_ += n; }
  bool exhausted() const { return pos_ == lim_ && at_ >= end_; }
  // The first byte not yet decoded.
  uint64_t position() const { return at_ - (lim_ - pos_); }

 private:
  std::vector<uint8_t> buffer_;
  uint64_t at_ = 0, end_ = 0;
  size_t pos_ = 0, lim_ = 0;
};

// A block given to a helper: its whole output, and how far it got.
struct Job {
  Block block;
  std::unique_ptr<uint8_t[]> output;
  size_t decoded = 0;  // guarded by the decoder's mutex
  bool done = false;
  int error = kOk;
};

}  // namespace

class BlockDecoder {
 public:
  BlockDecoder(ByteSource& source, const Lzma2Stream& stream, const DecodeLimits& limits, const LimitedAlloc* alloc)
      : source_(source), stream_(stream), limits_(limits), alloc_(alloc), scanner_(source, stream) {
    Lzma2Dec_CONSTRUCT(&own_)
  }
  ~BlockDecoder() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
    Report();
    Lzma2Dec_Free(&own_, &alloc_->vt);
  }

  // The stream's next bytes in order, `size` at most; kOk with *got == 0 at
  // its end.
  int Read(uint8_t* buffer, size_t size, size_t* got) {
    *got = 0;
    if (!started_) {
      int error = Start();
      if (error != kOk) return error;
      started_ = true;
    }
    if (produced_ >= stream_.unpackSize || size == 0) return kOk;
    Launch();
    std::shared_ptr<Job> next = FrontJob();
    // The calling thread never decodes into a block given out: once it
    // reaches one, it takes that block's bytes until their end.
    return next && produced_ >= next->block.unpackStart ? Take(*next, buffer, size, got)
                                                         : DecodeOwn(next, buffer, size, got);
  }

 private:
  int Start() {
    // The calling thread's dictionary: never larger than what it decodes.
    unsigned prop = stream_.prop;
    while (prop > 0 && DictionaryOf(prop - 1) >= std::max<uint64_t>(stream_.unpackSize, 4096)) --prop;
    SRes res = Lzma2Dec_Allocate(&own_, static_cast<Byte>(prop), &alloc_->vt);
    if (res != SZ_OK) return ErrorOf(res);
    Lzma2Dec_Init(&own_);
    input_.Reset(stream_.packOffset, stream_.packOffset + stream_.packSize);
    ownInput_.store(input_.position());
    return kOk;
  }

  std::shared_ptr<Job> FrontJob() {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.empty() ? nullptr : jobs_.front();
  }

  // Decoded on this thread, up to the start of the next helper's block.
  int DecodeOwn(const std::shared_ptr<Job>& next, uint8_t* buffer, size_t size, size_t* got) {
    const uint64_t limit = next ? next->block.unpackStart : stream_.unpackSize;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, limit - produced_));
    for (;;) {
      int error = input_.Fill(source_);
      if (error != kOk) return error;
      SizeT outLen = want, inLen = input_.left();
      ELzmaStatus status;
      SRes res = Lzma2Dec_DecodeToBuf(&own_, buffer, &outLen, input_.data(), &inLen, LZMA_FINISH_ANY, &status);
      input_.Consume(inLen);
      ownInput_.store(input_.position());
      if (res != SZ_OK) return kErrorData;
      if (outLen > 0) {
        produced_ += outLen;
        *got = outLen;
        return kOk;
      }
      // No output: an end mark before the promised size, or the input ran dry.
      if (status == LZMA_STATUS_FINISHED_WITH_MARK || (inLen == 0 && (input_.exhausted() || input_.left() > 0)))
        return kErrorData;
    }
  }

  // What a helper has decoded of its block, as far as it got; past the
  // block's end this thread goes on after it.
  int Take(Job& job, uint8_t* buffer, size_t size, size_t* got) {
    size_t decoded;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return job.decoded > taken_ || job.done; });
      decoded = job.decoded;
      if (decoded == taken_) return job.error != kOk ? job.error : kErrorData;
    }
    const size_t n = std::min(size, decoded - taken_);
    std::memcpy(buffer, job.output.get() + taken_, n);
    taken_ += n;
    produced_ += n;
    *got = n;
    if (taken_ < job.block.unpackSize) return kOk;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ -= job.block.unpackSize;
      jobs_.pop_front();
    }
    taken_ = 0;
    // The next block starts with a reset of its own.
    input_.Reset(job.block.packEnd, stream_.packOffset + stream_.packSize);
    ownInput_.store(input_.position());
    Lzma2Dec_Init(&own_);
    return kOk;
  }

  // Starts helpers while blocks wait that nobody decodes.
  void Launch() {
    if (limits_.threads < 2) return;
    std::lock_guard<std::mutex> lock(mutex_);
    while (running_ + 1 < limits_.threads) {
      std::shared_ptr<Job> job = TakeBlock();
      if (!job) return;
      // Without a thread (or the room to keep it) the block stays this one's.
      try {
        threads_.reserve(threads_.size() + 1);
        threads_.emplace_back([this, job] { Help(job); });
      } catch (const std::exception&) {
        Undo(job);
        return;
      }
      ++running_;
      mostThreads_ = std::max(mostThreads_, running_ + 1);
    }
  }

  // With mutex_ held: the next block a helper should take now, queued; null
  // when there is none (not arrived, too large, over the memory, or the
  // calling thread keeps up with what arrives).
  std::shared_ptr<Job> TakeBlock() {
    if (stopping_ || failed_) return nullptr;
    // Blocks the calling thread has begun are its own; so are the largest.
    // One it stands at the start of goes to a helper when the input allows:
    // the calling thread writes the files, and writes them meanwhile.
    const uint64_t ownUpTo = jobs_.empty() ? produced_.load()
                                           : jobs_.back()->block.unpackStart + jobs_.back()->block.unpackSize;
    while (!candidateFound_ || candidate_.unpackStart < ownUpTo || candidate_.unpackSize > kHelperBlockMaximum) {
      candidateFound_ = false;
      if (scanner_.Next(&candidate_, &candidateFound_) != kOk) {
        failed_ = true;  // the decoding in order meets the damage and names it
        return nullptr;
      }
      if (!candidateFound_) return nullptr;
      ++blocks_;
    }
    const Block& b = candidate_;
    // The input not yet anyone's: past the last block given out, or past
    // where the calling thread reads.
    const uint64_t from = jobs_.empty() ? ownInput_.load() : jobs_.back()->block.packEnd;
    const uint64_t arrived = source_.ArrivedEnd(from);
    // While the download is the bound, what has arrived beyond the work
    // under way is at most one arrival and one block: the calling thread
    // keeps up, and a helper would only hold memory.
    if (arrived < b.packEnd || arrived - from < source_.ArrivalStep() + (b.packEnd - b.packStart)) return nullptr;
    if (held_ + b.unpackSize > limits_.helperMemory) return nullptr;
    std::shared_ptr<Job> job(new (std::nothrow) Job);
    if (!job) return nullptr;
    job->block = b;
    job->output.reset(new (std::nothrow) uint8_t[static_cast<size_t>(b.unpackSize)]);
    if (!job->output) return nullptr;
    candidateFound_ = false;
    held_ += b.unpackSize;
    mostHeld_ = std::max(mostHeld_, held_);
    jobs_.push_back(job);
    ++helped_;
    return job;
  }

  // With mutex_ held: a job no thread could be started for goes back.
  void Undo(const std::shared_ptr<Job>& job) {
    jobs_.pop_back();
    held_ -= job->block.unpackSize;
    --helped_;
    candidate_ = job->block;
    candidateFound_ = true;
  }

  // A helper: its block, then the next while one waits, then it ends.
  void Help(std::shared_ptr<Job> job) {
    RangeInput input;
    CLzma2Dec dec;
    Lzma2Dec_CONSTRUCT(&dec)
    SRes res = Lzma2Dec_AllocateProbs(&dec, stream_.prop, &alloc_->vt);
    while (job) {
      int error = res == SZ_OK ? DecodeJob(*job, dec, input) : ErrorOf(res);
      std::lock_guard<std::mutex> lock(mutex_);
      job->done = true;
      job->error = error;
      changed_.notify_all();
      job = error == kOk ? TakeBlock() : nullptr;
      if (!job) --running_;
    }
    dec.decoder.dic = nullptr;  // the blocks' buffers are not the decoder's
    Lzma2Dec_FreeProbs(&dec, &alloc_->vt);
  }

  int DecodeJob(Job& job, CLzma2Dec& dec, RangeInput& input) {
    const size_t size = static_cast<size_t>(job.block.unpackSize);
    dec.decoder.dic = job.output.get();
    dec.decoder.dicBufSize = size;
    Lzma2Dec_Init(&dec);
    input.Reset(job.block.packStart, job.block.packEnd);
    while (dec.decoder.dicPos < size) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return kErrorAborted;
      }
      int error = input.Fill(source_);
      if (error != kOk) return error;
      const SizeT before = dec.decoder.dicPos;
      const SizeT limit = std::min(size, before + kOutputPiece);
      SizeT inLen = input.left();
      ELzmaStatus status;
      SRes res = Lzma2Dec_DecodeToDic(&dec, limit, input.data(), &inLen, LZMA_FINISH_ANY, &status);
      input.Consume(inLen);
      if (res != SZ_OK) return kErrorData;
      if (dec.decoder.dicPos == before && inLen == 0) return kErrorData;  // the block ends short
      std::lock_guard<std::mutex> lock(mutex_);
      job.decoded = dec.decoder.dicPos;
      changed_.notify_all();
    }
    return kOk;
  }

  void Report() {
    if (!limits_.report) return;
    std::lock_guard<std::mutex> lock(mutex_);
    DecodeReport& r = *limits_.report;
    r.blocks = std::max(r.blocks, blocks_);
    r.helped = std::max(r.helped, helped_);
    r.mostThreads = std::max(r.mostThreads, mostThreads_);
    r.mostHeld = std::max(r.mostHeld, mostHeld_);
  }

  ByteSource& source_;
  const Lzma2Stream stream_;
  const DecodeLimits limits_;
  const LimitedAlloc* alloc_;
  CLzma2Dec own_;  // the calling thread's, with a dictionary of its own
  RangeInput input_;
  bool started_ = false;
  size_t taken_ = 0;  // of the front helper's block
  // What the calling thread has written, and where its input stands; the
  // helpers read both to know which blocks are still to be had.
  std::atomic<uint64_t> produced_{0};
  std::atomic<uint64_t> ownInput_{0};

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  BlockScanner scanner_;
  Block candidate_;
  bool candidateFound_ = false;
  bool failed_ = false;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Job>> jobs_;  // given out, in stream order
  uint64_t held_ = 0;
  unsigned running_ = 0;
  std::vector<std::thread> threads_;
  unsigned blocks_ = 0, helped_ = 0, mostThreads_ = 1;
  uint64_t mostHeld_ = 0;
};

Lzma2BlockReader::Lzma2BlockReader(ByteSource& source, const Lzma2Stream& stream, const DecodeLimits& limits,
                                   const LimitedAlloc* alloc)
    : decoder_(std::make_unique<BlockDecoder>(source, stream, limits, alloc)) {}

Lzma2BlockReader::~Lzma2BlockReader() = default;

int Lzma2BlockReader::Read(uint8_t* buffer, size_t size, size_t* got) { return decoder_->Read(buffer, size, got); }

}  // namespace sevenzip32
