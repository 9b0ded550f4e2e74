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
// A helper's output goes out in segments of this size, each handed to the
// writing thread when full and reused once written: a block is given out
// with room in the budget for all of it, and each segment written gives its
// room back at once, so the next block starts while one is written.
constexpr size_t kSegment = size_t(1) << 20;
// The helpers' dictionaries, beside the budget for their output, take at
// most this share of it.
constexpr size_t kDictionaryShare = 4;
// Above this many processors the calling thread only writes while helpers
// decode every block (writing the files is the most of its work in an
// installation); on fewer it decodes every other block itself.
constexpr unsigned kWriterOnlyThreads = 2;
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

// Decodes into `out` until `*filled` reaches `want`; input from `input`.
// kOk, or kErrorData when the stream gives no more (an end mark before the
// promised size, or input that does not decode).
int DecodeInto(ByteSource& source, CLzma2Dec& dec, RangeInput& input, uint8_t* out, size_t want, size_t* filled) {
  while (*filled < want) {
    int error = input.Fill(source);
    if (error != kOk) return error;
    SizeT outLen = want - *filled, inLen = input.left();
    ELzmaStatus status;
    SRes res = Lzma2Dec_DecodeToBuf(&dec, out + *filled, &outLen, input.data(), &inLen, LZMA_FINISH_ANY, &status);
    input.Consume(inLen);
    if (res != SZ_OK) return kErrorData;
    *filled += outLen;
    if (outLen == 0 && (status == LZMA_STATUS_FINISHED_WITH_MARK || inLen == 0)) return kErrorData;
  }
  return kOk;
}

// A piece of a helper's output.
struct Segment {
  std::unique_ptr<uint8_t[]> bytes;
  size_t filled = 0;
};

// A block given to a helper: its decoded segments not yet written, in order.
// Guarded by the decoder's mutex.
struct Job {
  Block block;
  std::deque<std::unique_ptr<Segment>> ready;
  uint64_t room = 0;  // of the budget, for what is not written yet
  bool done = false;
  int error = kOk;
};

// What a helper decodes with: its own dictionary and input.
struct Helper {
  CLzma2Dec dec;
  RangeInput input;
};

}  // namespace

class BlockDecoder {
 public:
  BlockDecoder(ByteSource& source, const Lzma2Stream& stream, const DecodeLimits& limits, const LimitedAlloc* alloc)
      : source_(source), stream_(stream), limits_(limits), alloc_(alloc), scanner_(source, stream) {
    Lzma2Dec_CONSTRUCT(&own_)
    // Every decoder's dictionary: never larger than what it decodes.
    prop_ = stream_.prop;
    while (prop_ > 0 && DictionaryOf(prop_ - 1) >= std::max<uint64_t>(stream_.unpackSize, 4096)) --prop_;
    dictionary_ = DictionaryOf(prop_);
    ownAt_ = stream_.packOffset;
    ownInput_.store(ownAt_);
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
    if (produced_ >= stream_.unpackSize || size == 0) return kOk;
    Launch();
    std::shared_ptr<Job> next;
    {
      // The calling thread never decodes into a block given out: once it
      // reaches one, it only writes that block's bytes until their end.
      // What it decodes itself it claims first, so that no helper takes a
      // block this piece runs into.
      std::unique_lock<std::mutex> lock(mutex_);
      if (!jobs_.empty()) next = jobs_.front();
      if (next && produced_ >= next->block.unpackStart) return Take(lock, *next, buffer, size, got);
      ownClaim_ = std::min<uint64_t>(next ? next->block.unpackStart : stream_.unpackSize, produced_ + size);
      SetOwnDecoding(true);
    }
    return DecodeOwn(buffer, got);
  }

 private:
  // Decoded on this thread, up to the start of the next helper's block. Its
  // dictionary is taken when first needed: while helpers decode everything,
  // this thread only writes.
  int DecodeOwn(uint8_t* buffer, size_t* got) {
    if (!ownAllocated_) {
      SRes res = Lzma2Dec_Allocate(&own_, prop_, &alloc_->vt);
      if (res != SZ_OK) return ErrorOf(res);
      ownAllocated_ = true;
      ownFresh_ = true;
    }
    if (ownFresh_) {
      // A block's start: it begins with a dictionary reset of its own.
      Lzma2Dec_Init(&own_);
      input_.Reset(ownAt_, stream_.packOffset + stream_.packSize);
      ownFresh_ = false;
    }
    const size_t want = static_cast<size_t>(ownClaim_ - produced_);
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

  // What a helper has decoded of its block, segment by segment; each written
  // segment goes back for reuse at once. Called with the mutex held through
  // `lock`; the copy is made unlocked.
  int Take(std::unique_lock<std::mutex>& lock, Job& job, uint8_t* buffer, size_t size, size_t* got) {
    SetOwnDecoding(false);
    changed_.wait(lock, [&] { return !job.ready.empty() || job.done; });
    if (job.ready.empty()) return job.error != kOk ? job.error : kErrorData;
    Segment* segment = job.ready.front().get();  // only this thread removes it
    lock.unlock();
    const size_t n = std::min(size, segment->filled - taken_);
    std::memcpy(buffer, segment->bytes.get() + taken_, n);
    taken_ += n;
    jobTaken_ += n;
    produced_ += n;
    *got = n;
    if (taken_ < segment->filled) return kOk;
    taken_ = 0;
    lock.lock();
    Recycle(std::move(job.ready.front()));
    job.ready.pop_front();
    job.room -= kSegment;
    room_ -= kSegment;
    if (jobTaken_ == job.block.unpackSize) {
      jobTaken_ = 0;
      // This thread goes on after the block, from the next one's start.
      ownAt_ = job.block.packEnd;
      ownInput_.store(ownAt_);
      ownFresh_ = true;
      ownClaim_ = produced_;
      jobs_.pop_front();
      if (jobs_.empty() && running_ == 0) TrimPool(0);
    }
    return kOk;
  }

  // Starts helpers while blocks wait that nobody decodes.
  void Launch() {
    if (limits_.threads < 2 || helpersRefused_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ownClaim_ = produced_;  // this thread decodes nothing while it launches
    // While the calling thread decodes too, one thread fewer beside it.
    while (running_ + (WriterOnly() ? 0 : 1) < limits_.threads && RoomForHelper()) {
      std::shared_ptr<Job> job = TakeBlock();
      if (!job) return;
      // Without a thread, a dictionary, or the room to keep them, the block
      // stays this one's.
      std::unique_ptr<Helper> helper = NewHelper();
      if (!helper) {
        helpersRefused_ = true;  // no memory for another: none is asked again
        Undo(job);
        return;
      }
      try {
        threads_.reserve(threads_.size() + 1);
        Helper* h = helper.get();
        threads_.emplace_back([this, job, h] { Help(job, h); });
        helper.release();
      } catch (const std::exception&) {
        FreeHelper(helper.release());
        Undo(job);
        return;
      }
      ++running_;
    }
  }

  // The calling thread only writes when two helpers' dictionaries fit their
  // share (one helper alone would decode less than the two threads).
  bool WriterOnly() const {
    return limits_.threads > kWriterOnlyThreads && 2 * dictionary_ <= limits_.helperMemory / kDictionaryShare;
  }

  // With mutex_ held: whether one more helper's dictionary fits within the
  // dictionaries' share of the budget.
  bool RoomForHelper() const {
    return uint64_t(running_ + 1) * dictionary_ <= limits_.helperMemory / kDictionaryShare;
  }

  // With mutex_ held: what decodes at once, the calling thread included
  // while it decodes a block of its own.
  void SetOwnDecoding(bool on) {
    ownDecoding_ = on;
    mostThreads_ = std::max(mostThreads_, decoding_ + (on ? 1 : 0));
  }
  void SetDecoding(int change) {
    decoding_ += change;
    mostThreads_ = std::max(mostThreads_, decoding_ + (ownDecoding_ ? 1 : 0));
  }

  // With mutex_ held: a helper's dictionary and input, counted as held.
  std::unique_ptr<Helper> NewHelper() {
    std::unique_ptr<Helper> helper(new (std::nothrow) Helper);
    if (!helper) return nullptr;
    Lzma2Dec_CONSTRUCT(&helper->dec)
    if (Lzma2Dec_Allocate(&helper->dec, prop_, &alloc_->vt) != SZ_OK) {
      Lzma2Dec_Free(&helper->dec, &alloc_->vt);
      return nullptr;
    }
    dictionaries_ += dictionary_;
    return helper;
  }

  // With mutex_ held.
  void FreeHelper(Helper* helper) {
    Lzma2Dec_Free(&helper->dec, &alloc_->vt);
    delete helper;
    dictionaries_ -= dictionary_;
  }

  static uint64_t RoomFor(const Block& block) { return (block.unpackSize + kSegment - 1) / kSegment * kSegment; }

  // With mutex_ held: the next block a helper should take now, queued; null
  // when there is none (not arrived, or the calling thread keeps up with
  // what arrives).
  std::shared_ptr<Job> TakeBlock() {
    if (stopping_ || failed_) return nullptr;
    // Blocks the calling thread has begun are its own. On few processors so
    // is the one it comes to next (it stands at its start, or will once it
    // has written the blocks given out): it decodes every other block,
    // writing as it goes, while helpers decode the ones between. Each block
    // given out is held until it is written.
    const uint64_t ownUpTo = jobs_.empty() ? ownClaim_
                                           : jobs_.back()->block.unpackStart + jobs_.back()->block.unpackSize;
    while (!candidateFound_ || candidate_.unpackStart < ownUpTo ||
           (candidate_.unpackStart == ownUpTo && !WriterOnly())) {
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
    if (arrived < b.packEnd) return nullptr;
    // While the download is the bound, what has arrived beyond the work
    // under way is at most one arrival and one block: the calling thread
    // keeps up, and a helper would only hold memory. Once the whole stream
    // is there, more than one arrival waiting says the decoding lags (the
    // last volume of a slow line is one arrival: it stays with this thread).
    const uint64_t waiting = arrived - from, step = source_.ArrivalStep();
    const bool all = arrived >= stream_.packOffset + stream_.packSize;
    if (all ? step > 0 && waiting <= step : waiting < step + (b.packEnd - b.packStart)) return nullptr;
    // Room for the whole block, from what the blocks given out have not
    // written yet.
    if (room_ + RoomFor(b) > limits_.helperMemory) return nullptr;
    std::shared_ptr<Job> job(new (std::nothrow) Job);
    if (!job) return nullptr;
    job->block = b;
    job->room = RoomFor(b);
    room_ += job->room;
    candidateFound_ = false;
    jobs_.push_back(job);
    ++helped_;
    return job;
  }

  // With mutex_ held: a job no thread could be started for goes back.
  void Undo(const std::shared_ptr<Job>& job) {
    jobs_.pop_back();
    room_ -= job->room;
    --helped_;
    candidate_ = job->block;
    candidateFound_ = true;
  }

  // A helper: its block, then the next while one waits, then it ends.
  void Help(std::shared_ptr<Job> job, Helper* helper) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      SetDecoding(+1);
    }
    while (job) {
      int error = DecodeJob(*job, *helper);
      std::lock_guard<std::mutex> lock(mutex_);
      job->done = true;
      job->error = error;
      changed_.notify_all();
      job = error == kOk ? TakeBlock() : nullptr;
      if (!job) {
        SetDecoding(-1);
        --running_;
        FreeHelper(helper);
        if (jobs_.empty() && running_ == 0) TrimPool(0);
      }
    }
  }

  int DecodeJob(Job& job, Helper& helper) {
    Lzma2Dec_Init(&helper.dec);
    helper.input.Reset(job.block.packStart, job.block.packEnd);
    uint64_t left = job.block.unpackSize;
    while (left > 0) {
      std::unique_ptr<Segment> segment;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return kErrorAborted;  // the decoder ends
        // The block's room in the budget covers it: never a wait.
        segment = pool_.empty() ? NewSegment() : TakePooled();
      }
      if (!segment) return kErrorMemory;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kSegment, left));
      segment->filled = 0;
      int error = DecodeInto(source_, helper.dec, helper.input, segment->bytes.get(), want, &segment->filled);
      std::lock_guard<std::mutex> lock(mutex_);
      if (error != kOk) {
        Recycle(std::move(segment));
        return error;
      }
      left -= want;
      job.ready.push_back(std::move(segment));
      changed_.notify_all();
    }
    return kOk;
  }

  // With mutex_ held.
  std::unique_ptr<Segment> NewSegment() {
    std::unique_ptr<Segment> segment(new (std::nothrow) Segment);
    if (!segment) return nullptr;
    segment->bytes.reset(new (std::nothrow) uint8_t[kSegment]);
    if (!segment->bytes) return nullptr;
    held_ += kSegment;
    mostHeld_ = std::max(mostHeld_, held_);
    return segment;
  }
  std::unique_ptr<Segment> TakePooled() {
    std::unique_ptr<Segment> segment = std::move(pool_.back());
    pool_.pop_back();
    return segment;
  }
  void Recycle(std::unique_ptr<Segment> segment) { pool_.push_back(std::move(segment)); }
  // Frees pooled segments until what is held is `most` at most.
  void TrimPool(uint64_t most) {
    while (!pool_.empty() && held_ > most) {
      pool_.pop_back();
      held_ -= kSegment;
    }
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
  Byte prop_ = 0;
  uint64_t dictionary_ = 0;
  // The calling thread's own decoding, with a dictionary of its own.
  CLzma2Dec own_;
  RangeInput input_;
  bool ownAllocated_ = false;
  bool helpersRefused_ = false;
  bool ownFresh_ = true;    // the next own byte starts a block, at ownAt_
  uint64_t ownAt_ = 0;
  size_t taken_ = 0;        // of the front segment of the block being written
  uint64_t jobTaken_ = 0;   // of that block
  // What the calling thread has written, and where its input stands; the
  // helpers read both to know which blocks are still to be had.
  uint64_t produced_ = 0;
  std::atomic<uint64_t> ownInput_{0};

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  BlockScanner scanner_;
  Block candidate_;
  bool candidateFound_ = false;
  bool failed_ = false;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Job>> jobs_;  // given out, in stream order
  uint64_t ownClaim_ = 0;  // the calling thread decodes up to here itself
  // The budget's room taken by the blocks given out, the segments made (in
  // use or pooled for reuse) and the helpers' dictionaries.
  uint64_t room_ = 0, held_ = 0, dictionaries_ = 0;
  std::vector<std::unique_ptr<Segment>> pool_;
  unsigned running_ = 0;   // helper threads
  unsigned decoding_ = 0;  // of them with a block
  bool ownDecoding_ = false;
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
