// The one resumable fetch: attempts, server failover, ".part" resume, the
// stall cut and the caller's check of the whole file.
#include "engine/download/resumable_fetch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/download/arriving_digests.h"
#include "engine/download/package_download.h"
#include "engine/install/install_log.h"
#include "files.h"
#include "handles.h"

namespace zir {

constexpr int32_t kMillisecondsPerSecond = 1000;
constexpr long kRangeNotSatisfiable = 416;
// Up to six pieces come at once, each over a connection of its own: an
// eighth of one transfer's receive buffer each keeps their memory below that
// of one transfer (the line, not the buffer, bounds each piece).
constexpr int32_t kPieceReceiveBuffer = 64 * 1024;

namespace {
// What one transfer of the fetch came to.
struct Transfer {
  bool saved = false;     // the answer is in the ".part"
  bool stalled = false;   // no byte for the stall limit
  bool overSize = false;  // the answer would have passed the listed size
  bool again = false;     // it stalled or broke off after bringing bytes: ask again at once
  bool piecesRefused = false;  // the server ignores ranges: one whole request instead
  int32_t status = 0;
};
}  // namespace

static bool Stopped(const InstallContext& context, const ResumableFetch& fetch);
static int32_t StallMs(const InstallContext& context);
static void TrimToWhole(const std::string& part, int64_t whole);
static void TrimToRecord(const std::string& part);
static Transfer TransferOnce(const InstallContext& context, const ResumableFetch& fetch, const std::string& url,
                             int64_t kept, bool inPieces);

int64_t FileSizeOrNone(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::unique_ptr<TransferHandle> PieceConnections::Borrow() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.empty()) return std::make_unique<TransferHandle>();
  std::unique_ptr<TransferHandle> connection = std::move(idle_.back());
  idle_.pop_back();
  return connection;
}

void PieceConnections::Give(std::unique_ptr<TransferHandle> connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(connection));
  }
  open_.fetch_sub(1);
}

bool PieceConnections::Take(bool first) {
  if (first) {
    open_.fetch_add(1);
    return true;
  }
  int32_t open = open_.load();
  while (open < kMaxPieceConnections)
    if (open_.compare_exchange_weak(open, open + 1)) return true;
  return false;
}

static bool Stopped(const InstallContext& context, const ResumableFetch& fetch) {
  return context.Closing() || (fetch.stopped && fetch.stopped());
}

static int32_t StallMs(const InstallContext& context) {
  return (context.stallSeconds > 0 ? context.stallSeconds : kStallSeconds) * kMillisecondsPerSecond;
}

namespace {
// One piece of the file: [begin, end), `have` bytes of it whole.
struct Piece {
  Piece(int64_t from, int64_t to) : begin(from), end(to) {}
  int64_t begin = 0;
  int64_t end = 0;  // moved down when the rest is given to another connection
  PieceBound bound;  // the end as the piece's transfer holds to it
  int64_t have = 0;
  int64_t live = 0;  // bytes of the request under way
  DWORD askedAt = 0;  // when its request began (GetTickCount)
  int64_t askedFrom = 0;  // and where in the file
  int32_t failures = 0;
  bool taken = false;
  bool done = false;
};

// The pieces of one transfer and the connections working on them.
class PieceTransfer {
 public:
  PieceTransfer(const InstallContext& context, const ResumableFetch& fetch, const std::string& url, int64_t kept);
  Transfer Run();

 private:
  struct Watch {
    PieceTransfer* self;
    size_t piece;
  };
  static int Progress(uintptr_t userData, int64_t, int64_t downloaded, int64_t, int64_t);
  void Work();
  void StartConnectionLocked();
  void HashWhileArriving();
  bool Take(size_t& index);
  bool CarveLocked();
  bool SplitLocked();
  void Settle(size_t index, bool saved, int64_t end, bool stalled, bool refused, int32_t status);
  void MaybeAddConnectionLocked();
  int64_t BytesLocked() const;
  void RecordWholeLocked();

  const InstallContext& context_;
  const ResumableFetch& fetch_;
  const std::string url_;
  const int64_t kept_;
  std::mutex mutex_;
  std::condition_variable changed_;  // the whole prefix grew, or a connection ended
  std::deque<Piece> pieces_;   // carved as they are taken (a deque: each keeps its place)
  int64_t carved_ = 0;         // where the next piece begins
  std::vector<std::unique_ptr<std::thread>> connections_;
  size_t working_ = 0;         // connections still taking pieces
  PieceConnections ownConnections_;
  PieceConnections& shared_;   // the fetch's, or this file's own
  int64_t whole_ = 0;          // whole from the start of the file
  bool stop_ = false;          // a piece failed for good, the fetch stopped, or ranges are ignored
  bool refused_ = false;       // the server ignores ranges
  bool stalled_ = false;
  int32_t status_ = 0;
  bool growing_ = true;        // connections are still added while the rate grows
  DWORD addedAt_ = 0;          // when the last connection was added
  int64_t bytesAtAdd_ = 0;     // the bytes there then
  double rateBefore_ = 0;      // the rate before it (bytes a millisecond); 0: none yet
  double settledBytes_ = 0;    // what the requests of the pieces done brought
  double settledMs_ = 0;       // and how long they took, together
};
}  // namespace

PieceTransfer::PieceTransfer(const InstallContext& context, const ResumableFetch& fetch, const std::string& url,
                             int64_t kept)
    : context_(context),
      fetch_(fetch),
      url_(url),
      kept_(std::max<int64_t>(kept, 0)),
      carved_(kept_),
      shared_(fetch.pieceConnections ? *fetch.pieceConnections : ownConnections_),
      whole_(kept_) {}

int PieceTransfer::Progress(uintptr_t userData, int64_t, int64_t downloaded, int64_t, int64_t) {
  const auto* watch = reinterpret_cast<const Watch*>(userData);
  PieceTransfer& self = *watch->self;
  int64_t bytes = 0;
  {
    std::lock_guard<std::mutex> lock(self.mutex_);
    if (self.stop_) return 1;
    self.pieces_[watch->piece].live = std::max<int64_t>(downloaded, 0);
    bytes = self.BytesLocked();
    self.MaybeAddConnectionLocked();
  }
  return self.fetch_.progress ? self.fetch_.progress(self.fetch_.progressData, self.fetch_.size, bytes, 0, 0) : 0;
}

// Bytes of the file there so far (the whole ones and those under way).
int64_t PieceTransfer::BytesLocked() const {
  int64_t bytes = kept_;
  for (const Piece& piece : pieces_) bytes += piece.done ? piece.end - piece.begin : piece.have + piece.live;
  return bytes;
}

// The first piece nobody works on (a new one carved when there is none):
// the file comes in its order.
bool PieceTransfer::Take(size_t& index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_ || Stopped(context_, fetch_)) return false;
  for (size_t k = 0;; ++k) {
    if (k == pieces_.size() && !CarveLocked() && !SplitLocked()) return false;
    if (pieces_[k].done || pieces_[k].taken) continue;
    pieces_[k].taken = true;
    index = k;
    return true;
  }
}

// Whole pieces while each connection still has one to come; the rest then
// in one piece for each connection: pieces of the full size there would
// leave the last one or two alone on the line at one connection's rate,
// the others idle, at the end of every file.
bool PieceTransfer::CarveLocked() {
  const int64_t left = fetch_.size - carved_;
  if (left <= 0) return false;
  const int64_t connections = std::max<int64_t>(static_cast<int64_t>(connections_.size()), 1);
  if (left >= connections * kPieceBytes) {
    pieces_.emplace_back(carved_, carved_ + kPieceBytes);
    carved_ += kPieceBytes;
    return true;
  }
  const int64_t count = std::clamp<int64_t>(left / kSmallestPieceBytes, 1, connections);
  for (int64_t k = 0; k < count; ++k) {
    const int64_t end = k + 1 == count ? fetch_.size : carved_ + left / count;
    pieces_.emplace_back(carved_, end);
    carved_ = end;
  }
  return true;
}

// Nothing left to carve: the piece under way that, at its own rate, needs
// the longest for its rest gives the second half of that rest to the idle
// connection, when it would need more than kWorthSplittingMs and comes at
// less than half the rate the pieces done so far came at. One connection
// that the line holds back (on a lossy line, a TCP stream in a
// retransmission wait) would otherwise hold the whole file while the
// others sit idle; a piece that is about to end, or that is as fast as the
// others (the line's own rate), keeps its connection (the one cut off is
// not reused, and what was on its way is lost).
bool PieceTransfer::SplitLocked() {
  constexpr double kWorthSplittingMs = 2000;
  constexpr double kSlowerThanTheOthers = 0.5;
  if (settledMs_ <= 0) return false;
  const double usualRate = settledBytes_ / settledMs_;  // bytes a millisecond, one connection
  const DWORD now = GetTickCount();
  Piece* slowest = nullptr;
  int64_t mostLeft = 0;
  double longestMs = kWorthSplittingMs;
  for (Piece& piece : pieces_) {
    if (!piece.taken || piece.done) continue;
    const int64_t left = piece.end - (piece.begin + piece.have + piece.live);
    const double elapsedMs = std::max(static_cast<double>(now - piece.askedAt), 1.0);
    const double rate = piece.live / elapsedMs;
    const double leftMs = rate > 0 ? left / rate : elapsedMs > kWorthSplittingMs ? 1e9 : 0;
    if (left >= 2 * kSmallestPieceBytes && leftMs > longestMs && rate < kSlowerThanTheOthers * usualRate) {
      longestMs = leftMs;
      mostLeft = left;
      slowest = &piece;
    }
  }
  if (!slowest) return false;
  const int64_t end = slowest->end;
  const int64_t at = slowest->bound.MoveEnd(end - mostLeft / 2);
  if (end - at < kSmallestPieceBytes) {
    slowest->bound.MoveEnd(end);  // it came too far meanwhile: it keeps its piece
    return false;
  }
  slowest->end = at;
  pieces_.emplace_back(at, end);
  return true;
}

void PieceTransfer::Work() {
  std::unique_ptr<TransferHandle> connection = shared_.Borrow();
  size_t index = 0;
  while (Take(index)) {
    Piece& piece = pieces_[index];  // its fields change under the lock only
    Watch watch{this, index};
    bool stalled = false, refused = false;
    int32_t status = 0;
    int64_t end = 0;
    HttpRequestParams params;
    params.timeoutMs = -1;
    params.lowSpeedBytes = fetch_.lowSpeedBytes;
    params.lowSpeedSeconds = fetch_.lowSpeedSeconds;
    params.stallMs = StallMs(context_);
    params.stalled = &stalled;
    params.statusCode = &status;
    params.outputFile = fetch_.partPath;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      params.outputOffset = piece.begin + piece.have;
      params.rangeLast = piece.end - 1;
      piece.askedAt = GetTickCount();
      piece.askedFrom = params.outputOffset;
      std::lock_guard<std::mutex> bound(piece.bound.mutex);
      piece.bound.end = piece.end;
      piece.bound.position = params.outputOffset;
      piece.bound.cut = false;
    }
    params.pieceBound = &piece.bound;
    params.rangeRefused = &refused;
    params.pieceEnd = &end;
    params.connection = connection.get();
    params.noCache = false;  // a volume never changes under its name: its connection is kept
    params.receiveBufferBytes = kPieceReceiveBuffer;
    params.progressHandler = &PieceTransfer::Progress;
    params.progressData = reinterpret_cast<uintptr_t>(&watch);
    const bool saved = SavedToFile(LoggedHttpRequest(context_, url_, params));
    Settle(index, saved, end, stalled, refused, status);
  }
  shared_.Give(std::move(connection));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --working_;
  }
  changed_.notify_all();
}

// The caller has taken the connection from shared_.
void PieceTransfer::StartConnectionLocked() {
  ++working_;
  connections_.push_back(std::make_unique<std::thread>(&PieceTransfer::Work, this));
}

void PieceTransfer::Settle(size_t index, bool saved, int64_t end, bool stalled, bool refused, int32_t status) {
  std::lock_guard<std::mutex> lock(mutex_);
  Piece& piece = pieces_[index];
  piece.taken = false;
  piece.live = 0;
  status_ = status;
  // What came of the piece stays.
  if (!saved && end > piece.begin + piece.have && end <= piece.end) piece.have = end - piece.begin;
  // (A piece whose rest went to another connection is done once its own
  // transfer reached the new end.)
  if (saved || (!refused && piece.begin + piece.have == piece.end)) {
    settledBytes_ += static_cast<double>(piece.end - piece.askedFrom);
    settledMs_ += std::max(static_cast<double>(GetTickCount() - piece.askedAt), 1.0);
    piece.done = true;
    piece.have = piece.end - piece.begin;
    const int64_t before = whole_;
    while (true) {
      const auto next = std::find_if(pieces_.begin(), pieces_.end(),
                                     [this](const Piece& p) { return p.done && p.begin == whole_; });
      if (next == pieces_.end()) break;
      whole_ = next->end;
    }
    if (whole_ != before) {
      RecordWholeLocked();
      changed_.notify_all();
    }
    return;
  }
  // The rest is asked for at once.
  stalled_ = stalled_ || stalled;
  refused_ = refused_ || refused;
  if (refused || ++piece.failures >= kPieceAttempts) stop_ = true;
}

// Another connection while the rate still grows: each window of
// kRateWindowMs after a connection was added, the rate is measured; one
// that grew by a fifth earns the next connection, one that did not ends the
// growth (a line that shapes each connection gives more to more of them; a
// plain one gives no more).
void PieceTransfer::MaybeAddConnectionLocked() {
  constexpr DWORD kRateWindowMs = 500;
  constexpr double kWorthAnotherConnection = 1.2;
  const DWORD now = GetTickCount();
  if (!growing_ || now - addedAt_ < kRateWindowMs) return;
  const int64_t bytes = BytesLocked();
  const double rate = static_cast<double>(bytes - bytesAtAdd_) / (now - addedAt_);
  const bool waiting = carved_ < fetch_.size ||
                       std::any_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return !p.done && !p.taken; });
  if ((rateBefore_ > 0 && rate < kWorthAnotherConnection * rateBefore_) ||
      connections_.size() >= static_cast<size_t>(kMaxPieceConnections) || !waiting || stop_) {
    growing_ = false;
    return;
  }
  // The server's connections are all in use by the files beside this one:
  // asked again at the next report.
  if (!shared_.Take(false)) return;
  rateBefore_ = rate;
  addedAt_ = now;
  bytesAtAdd_ = bytes;
  StartConnectionLocked();
  shared_.Reached(static_cast<int32_t>(connections_.size()));
}

// While the connections work, the file is hashed as far as it is whole (on
// this thread: the connections only receive); returns once they are all
// done.
void PieceTransfer::HashWhileArriving() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool hashing = fetch_.digests != nullptr;
  while (true) {
    changed_.wait(lock, [this, hashing] { return working_ == 0 || (hashing && whole_ > fetch_.digests->hashed()); });
    if (!hashing || whole_ <= fetch_.digests->hashed()) {
      if (working_ == 0) break;
      continue;
    }
    const int64_t upTo = whole_;
    lock.unlock();
    // A failure only leaves the hash to the check of the whole file.
    hashing = fetch_.digests->Advance(fetch_.partPath, upTo).ok();
    lock.lock();
  }
}

// How much of the ".part" is whole, for a run killed while pieces come out
// of order.
void PieceTransfer::RecordWholeLocked() {
  WriteFileReplacing(fetch_.partPath + kPieceRecordSuffix, std::to_string(whole_));
}

Transfer PieceTransfer::Run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RecordWholeLocked();
    addedAt_ = GetTickCount();
    bytesAtAdd_ = kept_;
    // The connections the file before reached: the line's shape is the same.
    const int64_t pieces = std::max<int64_t>((fetch_.size - kept_) / kSmallestPieceBytes, 1);
    const size_t first = static_cast<size_t>(
        std::min<int64_t>(std::clamp(shared_.reached(), kFirstPieceConnections, kMaxPieceConnections), pieces));
    for (size_t k = 0; k < first && shared_.Take(k == 0); ++k) StartConnectionLocked();
  }
  HashWhileArriving();
  for (size_t k = 0;; ++k) {
    std::thread* connection = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (k >= connections_.size()) break;
      connection = connections_[k].get();
    }
    connection->join();
  }
  // At rest the ".part" is whole up to its size: what came after a gap goes.
  TrimToWhole(fetch_.partPath, whole_);
  Transfer transfer;
  transfer.saved = whole_ == fetch_.size;
  transfer.stalled = stalled_;
  transfer.piecesRefused = refused_;
  transfer.status = status_;
  transfer.again = !transfer.saved && !refused_ && (stalled_ || whole_ > kept_);
  return transfer;
}

// A ".part" left while pieces came out of order is cut back to what its
// record says is whole from the start (the record then goes).
static void TrimToWhole(const std::string& part, int64_t whole) {
  UniqueHandle file(CreateFileA(part.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER at{};
  at.QuadPart = whole;
  if (file.valid() && FileSizeOrNone(part) > whole) {
    SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN);
    SetEndOfFile(file.get());
  }
  file.reset();
  DeleteFileA((part + kPieceRecordSuffix).c_str());
}

static void TrimToRecord(const std::string& part) {
  const std::string record = ReadWholeFile(part + kPieceRecordSuffix);
  if (record.empty()) return;
  TrimToWhole(part, std::atoll(record.c_str()));
}

static Transfer TransferOnce(const InstallContext& context, const ResumableFetch& fetch, const std::string& url,
                             int64_t kept, bool inPieces) {
  if (inPieces) {
    if (fetch.turn) fetch.turn->Begin();
    PieceTransfer pieces(context, fetch, url, kept);
    Transfer transfer = pieces.Run();
    if (fetch.turn) fetch.turn->End(transfer.again || transfer.piecesRefused);
    return transfer;
  }
  // An answer to this request may rewrite the file from its start.
  if (fetch.digests) fetch.digests->Reset();
  Transfer transfer;
  HttpRequestParams params;
  params.timeoutMs = -1;  // large files: the stall cut and the low-speed limit end a dead transfer
  params.lowSpeedBytes = fetch.lowSpeedBytes;
  params.lowSpeedSeconds = fetch.lowSpeedSeconds;
  params.stallMs = StallMs(context);
  params.stalled = &transfer.stalled;
  params.statusCode = &transfer.status;
  params.progressHandler = fetch.progress;
  params.progressData = fetch.progressData;
  params.outputFile = fetch.partPath;
  params.resumeOutput = true;
  params.maxFileBytes = fetch.size > 0 ? fetch.size : 0;
  params.overMaxFile = &transfer.overSize;
  // libcurl never reuses a connection whose answer was cut off, so the ask
  // after a stall goes over a fresh one.
  if (fetch.connection) {
    params.connection = fetch.connection;
    params.noCache = false;
  }
  if (fetch.turn) fetch.turn->Begin();
  transfer.saved = SavedToFile(LoggedHttpRequest(context, url, params));
  const int64_t now = FileSizeOrNone(fetch.partPath);
  // A range from the end of the whole file: the server has nothing more to
  // give, which is no failure of the server's; the file is checked as it is.
  if (!transfer.saved && transfer.status == kRangeNotSatisfiable && fetch.size > 0 && now == fetch.size)
    transfer.saved = true;
  transfer.again = !transfer.saved && !transfer.overSize && (transfer.stalled || now > kept);
  if (fetch.turn) fetch.turn->End(transfer.again);
  return transfer;
}

Result FetchResumable(const InstallContext& context, const ResumableFetch& fetch) {
  const auto note = [&](const std::string& line) {
    if (fetch.note) fetch.note(line);
    else context.Report().Note(line);
  };
  Result failure = Result::Fail(fetch.what + " not fetched", fetch.path);
  int attempt = 0;
  bool inPieces = fetch.pieces && fetch.size >= 2 * kSmallestPieceBytes;
  while (attempt < fetch.attempts && !Stopped(context, fetch)) {
    TrimToRecord(fetch.partPath);  // a run killed while pieces came
    int64_t kept = FileSizeOrNone(fetch.partPath);
    if (fetch.size >= 0 && kept > fetch.size) {
      // Longer than the file can be: nothing in it to go on from.
      DeleteFileA(fetch.partPath.c_str());
      note("removed " + fetch.partPath + ": " + std::to_string(kept) + " bytes, the list says " +
           std::to_string(fetch.size));
      kept = -1;
    }
    // What was hashed must still be there (a damaged file is fetched anew).
    if (fetch.digests && std::max<int64_t>(kept, 0) < fetch.digests->hashed()) fetch.digests->Reset();
    const std::string server = context.ServerBase();
    const std::string url = ServerUrlOn(context, server, fetch.path);
    // A ".part" already whole (a kill came before its check) is checked as
    // it is: asking for the rest of it would only earn a 416.
    const bool asked = !(fetch.size >= 0 && kept == fetch.size);
    Transfer transfer;
    transfer.saved = !asked;
    if (asked) transfer = TransferOnce(context, fetch, url, kept, inPieces);
    if (transfer.piecesRefused) {
      // No failure of the server's: it sends whole files only, one at a time.
      note(fetch.what + ": " + url + " ignores ranges; asked for whole");
      inPieces = false;
      continue;
    }
    bool serverFailed = asked;
    if (transfer.saved) {
      // (A whole answer shorter than the listed size fails the check as well.)
      Result why;
      const PartCheck checked = fetch.check(why);
      if (checked == PartCheck::kTaken) return Result::Ok();
      failure = why;
      if (asked) failure.Http(transfer.status);
      if (checked == PartCheck::kFinal) break;
      if (checked == PartCheck::kLocal) {
        serverFailed = false;  // the server gave what it gave; our side is at fault
      } else {
        // Damaged on the server or on the way: never used, fetched anew.
        DeleteFileA(fetch.partPath.c_str());
        if (!asked) {
          // An earlier run's bytes: no server is to blame.
          note(failure.Describe());
          continue;
        }
        if (!fetch.retryDamaged && !context.ServerFailed(server)) break;
        if (!fetch.retryDamaged) {
          note(failure.Describe());
          continue;
        }
      }
    } else if (transfer.overSize) {
      // A server that sends more than the list says is not giving the file:
      // nothing it sent is kept.
      DeleteFileA(fetch.partPath.c_str());
      failure = Result::Fail(fetch.what + " answer longer than the listed " + std::to_string(fetch.size) + " bytes",
                             url)
                    .Http(transfer.status);
    } else {
      // What did arrive stays in the ".part" for the next attempt.
      failure = Result::Fail(fetch.what + (transfer.stalled ? " stalled (no byte came for a while)" : " download"),
                             url)
                    .Http(transfer.status);
    }
    note(failure.Describe());
    if (Stopped(context, fetch)) break;
    // Another server is asked at once (going on from the bytes this one
    // gave: the whole file must pass the check either way); the last one
    // left gets the attempts.
    if (serverFailed && context.ServerFailed(server)) continue;
    ++attempt;
    if (transfer.again) continue;
    if (!context.Pause(fetch.retryWaitMs)) break;
  }
  return failure;
}

}  // namespace zir
