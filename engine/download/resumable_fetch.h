// One file fetched from the download servers, resumably: the bytes collect
// in a ".part" that outlives failed attempts (and runs), each attempt asks
// only for the rest, a server that fails is passed over for the next one,
// and the whole file is handed to the caller's check before it counts. The
// package's volumes, the store's objects and the new installer all come
// this way.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/install/install_context.h"
#include "http_request.h"
#include "install_names.h"
#include "result.h"

namespace zir {

// A transfer that receives no byte for this long is given up and the rest
// asked for at once, on a fresh connection. A café line that goes silent (a
// router that lost the flow, a mirror's stuck worker) would otherwise hold
// the download until the low-speed limit, a minute; a moving TCP stream,
// even on a lossy line, never pauses this long (its retransmission waits
// stay within a few seconds), so a slow transfer is never cut for being
// slow. The low-speed limit stays as the last resort.
inline constexpr int32_t kStallSeconds = 10;

// Large files come in pieces over several connections at once: a line that
// shapes each connection (a café router, one TCP stream over a lossy or
// long route) bounds what one connection gets, not what the line gives.
// Pieces of this size are asked for in the file's order (the end of the
// file in one smaller piece for each connection, none below
// kSmallestPieceBytes; a file smaller than two of those comes whole), over
// two connections at first, one more each half second the rate still grows
// by a fifth, never more than kMaxPieceConnections to the server across
// every file fetched at once (six: a line shaped to a quarter per
// connection is full at four or five, a lossy one gains up to six; each
// costs the installer a TLS session, a thread and a receive buffer).
inline constexpr int64_t kPieceBytes = int64_t(8) << 20;
inline constexpr int64_t kSmallestPieceBytes = int64_t(256) << 10;
inline constexpr int32_t kFirstPieceConnections = 2;
inline constexpr int32_t kMaxPieceConnections = 6;
// A piece that fails this often (each time asked again at once for its
// rest) fails the attempt.
inline constexpr int32_t kPieceAttempts = 3;
// While pieces are written out of order, this file beside the ".part" holds
// how much of it is whole from the start; at rest the ".part" is whole up to
// its size, as ever.
inline constexpr char kPieceRecordSuffix[] = ".whole";

// The piece connections of the files fetched at once from the server, and
// how many the last pieced file reached (where the next one starts: the
// line's shape is the same). A connection a file is done with waits here
// for the next file's pieces: its TLS session and its TCP window, grown on
// the line, go on instead of starting again for each volume.
class PieceConnections {
 public:
  // One more connection while fewer than kMaxPieceConnections are open;
  // `first`: a file's first one, always granted (each file needs one).
  bool Take(bool first);
  // The kept connection to use (one of the waiting ones, or a new one), and
  // back once the file is done with it (its Take given back as well).
  std::unique_ptr<TransferHandle> Borrow();
  void Give(std::unique_ptr<TransferHandle> connection);
  int32_t reached() const { return reached_.load(); }
  void Reached(int32_t count) { reached_.store(count); }

 private:
  std::atomic<int32_t> open_{0};
  std::atomic<int32_t> reached_{kFirstPieceConnections};
  std::mutex mutex_;
  std::vector<std::unique_ptr<TransferHandle>> idle_;
};

class ArrivingDigests;

// What the check of a whole ".part" found.
enum class PartCheck {
  kTaken,    // the file is what was listed and is in its place: done
  kDamaged,  // the bytes are not what was listed: dropped, fetched again (another server first)
  kLocal,    // our side failed (a rename, a copy): the next attempt tries again
  kFinal,    // nothing further is to be tried
};

// Gives the transfers of several fetches their turns (one at a time, in an
// order of the caller's).
class TransferTurn {
 public:
  virtual ~TransferTurn() = default;
  virtual void Begin() = 0;
  // `again`: this fetch asks again at once (after a stall or a drop), and
  // keeps its place ahead of those that come after it.
  virtual void End(bool again) = 0;
};

struct ResumableFetch {
  std::string what = "download";  // "volume", "object": in the reasons
  std::string path;               // after a server's base URL and the channel
  std::string partPath;           // where the bytes collect
  // The listed size, the bound of the download: no answer grows the file
  // past it, and a ".part" that already holds it is checked as it is, not
  // asked for again. Negative: not known, no bound.
  int64_t size = -1;
  int attempts = names::kAttempts;
  DWORD retryWaitMs = names::kRetryWaitMs;
  // A whole file that fails its check is fetched again from the same server
  // (false: only from another one; from the last one it ends the fetch).
  bool retryDamaged = true;
  int32_t lowSpeedBytes = kDefaultLowSpeedBytes;
  int32_t lowSpeedSeconds = kDefaultLowSpeedSeconds;
  // A kept handle whose connection serves several fetches (caches on the
  // way may then serve the file: only for files that never change).
  TransferHandle* connection = nullptr;
  // In pieces over several connections (above); a server that ignores
  // ranges gets one whole request instead.
  bool pieces = false;
  // Shared by the files fetched at once (null: this file's own).
  PieceConnections* pieceConnections = nullptr;
  // Filled as the file becomes whole from its start, while it comes in
  // pieces (each piece is written only at its own offsets, so what is whole
  // stays as hashed); started over before any other transfer, which may
  // rewrite the file. The check hashes only the rest.
  ArrivingDigests* digests = nullptr;
  ProgressHandler progress = nullptr;  // counts include the bytes the ".part" held
  uintptr_t progressData = 0;
  TransferTurn* turn = nullptr;
  // True once the fetch this one is part of has failed: nothing further.
  std::function<bool()> stopped;
  // The whole ".part": kTaken once it is checked and in its place; otherwise
  // `why` says what was wrong.
  std::function<PartCheck(Result& why)> check;
  // Where each failed attempt is told (null: the context's reporter).
  std::function<void(const std::string&)> note;
};

// Fetches `fetch` through the context's servers: up to `attempts` attempts
// (a server that fails is left for the next one at once, without using an
// attempt; the last one left gets the attempts), `retryWaitMs` apart, except
// that an attempt that stalled or broke off after bringing bytes is
// followed at once. The last failure is returned, naming the URL and the
// HTTP status.
Result FetchResumable(const InstallContext& context, const ResumableFetch& fetch);

// -1 when there is no such file.
int64_t FileSizeOrNone(const std::string& path);

}  // namespace zir
