// One channel of the download server, <out>/<channel>/, as the publisher
// changes it: under one lock, from what is live now, never backwards.
//
//   .publish.lock          held by build, renew and prune for their whole run
//   publisher-key.sha256   the fingerprint of the key that signs the channel
//                          (SHA-256 of its raw public point), from its first
//                          signed build on
//   .staging-<pid>/        what a build writes before it is put in place;
//                          a killed build's is removed by the next one
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "publish_signature.h"

namespace zir::publish {

constexpr char kLockFileName[] = ".publish.lock";
constexpr char kKeyRecordName[] = "publisher-key.sha256";
constexpr char kStagingPrefix[] = ".staging-";
// How long a second publisher waits for the lock before it gives up.
constexpr int kLockWaitMs = 5000;
constexpr int kLockPollMs = 100;
// A release stamp: Unix milliseconds, 13 digits, at most a day ahead of the
// clock (installers order stamps as numbers; one far ahead would make every
// later default stamp look older).
constexpr size_t kStampDigits = 13;
constexpr int64_t kStampMaxAheadMs = 24LL * 60 * 60 * 1000;
// Channels published before stamps were milliseconds carry the UTC time as
// yyyymmddHHMMSS: 14 digits, which every 13-digit stamp orders below.
constexpr size_t kLegacyStampDigits = 14;

// The channel's lock (an fcntl lock on .publish.lock, so the holder's
// process id can be named). `shared`: a reader (a dry run) that lets other
// readers in but no writer.
class ChannelLock {
 public:
  static std::unique_ptr<ChannelLock> Take(const std::filesystem::path& channelDir, bool shared, std::string* error);
  ~ChannelLock();
  ChannelLock(const ChannelLock&) = delete;
  ChannelLock& operator=(const ChannelLock&) = delete;

 private:
  explicit ChannelLock(int fd) : fd_(fd) {}
  int fd_;
};

// What the channel serves now.
struct LiveChannel {
  bool hasList = false;
  std::string listText;     // setup.update as it is
  std::string time;         // its stamp
  std::string expires;      // its "expires" (Unix ms), empty: never
  std::string indexName;    // its file index, empty: none
  bool signedList = false;  // setup.update.sig is beside it
  std::string signatureText;
  std::string keyRecord;    // the recorded fingerprint, empty: none
  std::string newest;       // the newest release in the channel (live or not)
};
// False with `error` when the list is there but cannot be read.
bool ReadLiveChannel(const std::filesystem::path& channelDir, LiveChannel* live, std::string* error);

// Whether `key` (null: no --sign) may sign the channel after `live`.
// A channel once signed stays signed with its key; another key goes in
// only with `newKey`. `*recordKey` is set when the fingerprint is to be
// written (first signed build, or a new key).
bool CheckChannelKey(const LiveChannel& live, const SigningKey* key, bool newKey, const std::string& keyName,
                     bool* recordKey, std::string* error);

// The stamp of the next release: `requested`, or (empty) the clock's, made
// larger than the live one when the clock has not passed it. Refused when
// it is not a stamp, too far ahead, or not newer than the live list's.
bool NextStamp(const LiveChannel& live, const std::string& requested, int64_t nowMs, std::string* stamp,
               std::string* error);
int64_t NowMs();

// Removes what killed builds left: staging folders and the store's
// temporary files. Only with the channel's lock held. Each removed path is
// added to `removed`.
void RemoveLeftovers(const std::filesystem::path& channelDir, std::vector<std::string>* removed);

// Files put in place together: each staged file is renamed over its final
// name; a final name that was there is kept aside first and put back when a
// later rename fails, so the channel is either as it was or has them all.
class Placement {
 public:
  void Add(const std::filesystem::path& staged, const std::filesystem::path& final) { moves_.push_back({staged, final}); }
  // Renames in the order added; flushes every folder touched. On a failure
  // what it did is reverted.
  bool Commit(const std::filesystem::path& backupFolder, std::string* error);
  // Puts back what a successful Commit replaced and removes what it added.
  void Revert();

 private:
  struct Move {
    std::filesystem::path staged, final;
  };
  struct Done {
    std::filesystem::path final, backup;
  };
  std::vector<Move> moves_;
  std::vector<Done> done_;
};

}  // namespace zir::publish
