/*
 * Carries a publish through a channel folder: lock it, read what is live, check the signing key,
 * choose the next release stamp and move staged files into place with a way back. What
 * ReadLiveChannel gathers feeds both the key check and the stamp choice, so it comes first, and
 * the lock must be held from that read until the moves are done or the answers may be stale.
 * Failures come back as false or a null lock, with the reason in *error.
 */
#include "channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include "file_store.h"
#include "install_names.h"
#include "formats/package_list.h"
#include "formats/release_stamp.h"
#include "publish_files.h"

namespace fs = std::filesystem;

namespace zir::publish {

constexpr size_t kFingerprintDigits = 64;
constexpr char kStoreTemporaryPrefix[] = ".tmp-";

static std::string HolderOf(int fd, bool shared);
static std::string Incremented(std::string number);
static std::string UtcStamp(int64_t ms);

static std::string HolderOf(int fd, bool shared) {
  struct flock probe {};
  probe.l_type = shared ? F_RDLCK : F_WRLCK;
  probe.l_whence = SEEK_SET;
  // F_GETLK overwrites the probe with a lock that would block it. If the holder let go in the
  // meantime the type becomes F_UNLCK and l_pid names nobody, hence the general wording.
  if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return "another process";
  std::string command;
  std::string cmdline;
  std::string ignored;
  if (ReadWholeFile("/proc/" + std::to_string(probe.l_pid) + "/cmdline", &cmdline, &ignored)) {
    // The kernel separates the arguments in cmdline with NUL bytes, so "a\0b\0" becomes "a b " and
    // then loses its trailing space.
    for (char c : cmdline) command += c ? c : ' ';
    while (!command.empty() && command.back() == ' ') command.pop_back();
  }
  return "process " + std::to_string(probe.l_pid) + (command.empty() ? "" : " (" + command + ")");
}

std::unique_ptr<ChannelLock> ChannelLock::Take(const fs::path& channelDir, bool shared, std::string* error) {
  std::error_code ec;
  fs::create_directories(channelDir, ec);
  if (ec) {
    *error = "cannot create the channel folder " + channelDir.string() + ": " + ec.message();
    return nullptr;
  }
  const fs::path path = channelDir / kLockFileName;
  // A write lock needs a descriptor open for writing, a read lock only one open for reading, so a
  // shared taker can do without write permission once the lock file exists. O_NOFOLLOW refuses a
  // symbolic link in its place.
  int fd = open(path.c_str(), (shared ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = SystemFailure("cannot open the channel's lock", path);
    return nullptr;
  }
  struct flock want {};
  want.l_type = shared ? F_RDLCK : F_WRLCK;
  want.l_whence = SEEK_SET;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
  while (fcntl(fd, F_SETLK, &want) != 0) {
    // EACCES and EAGAIN both mean that another process holds a conflicting lock, and only these
    // are retried; other errors end the wait at once. The lock is tried before the deadline is
    // looked at, so a free channel never waits.
    if ((errno != EACCES && errno != EAGAIN) || std::chrono::steady_clock::now() >= giveUp) {
      *error = errno == EACCES || errno == EAGAIN
                   ? "the channel " + channelDir.string() + " is being published by " + HolderOf(fd, shared) +
                         " (waited " + std::to_string(kLockWaitMs / 1000) + " s); try again when it has ended"
                   : SystemFailure("cannot lock", path);
      close(fd);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
  }
  return std::unique_ptr<ChannelLock>(new ChannelLock(fd));
}

// Closing the descriptor releases the lock. POSIX record locks also go when the process closes any
// other descriptor of the same file, so nothing else here may open and close the lock file while
// this object lives.
ChannelLock::~ChannelLock() { close(fd_); }

bool ReadLiveChannel(const fs::path& channelDir, LiveChannel* live, std::string* error) {
  *live = LiveChannel();
  std::error_code ec;
  const fs::path list = channelDir / names::kPackageList;
  // Releases whose list is gone still count: installations may hold them.
  for (const std::string& stamp : ReleaseStamps(channelDir))
    if (IsOrderedStamp(stamp)) live->newest = stamp;
  // No list is not an error: hasList stays false, yet newest may already be set from earlier
  // releases and still bounds the next stamp. It holds the last ordered stamp that ReleaseStamps
  // gave, so it relies on ascending order.
  if (!fs::exists(list, ec)) return true;
  if (!ReadWholeFile(list, &live->listText, error)) return false;
  PackageList doc;
  if (!ParsePackageList(live->listText, doc) || doc.time.empty()) {
    *error = "the live list " + list.string() + " does not parse or has no \"time\"; move it away to publish afresh";
    return false;
  }
  live->hasList = true;
  live->time = doc.time;
  live->expires = doc.expires;
  live->indexName = doc.files.name;
  const fs::path sig = channelDir / (std::string(names::kPackageList) + kSignatureSuffix);
  live->signedList = fs::exists(sig, ec);
  if (live->signedList && !ReadWholeFile(sig, &live->signatureText, error)) return false;
  const fs::path record = channelDir / kKeyRecordName;
  if (fs::exists(record, ec)) {
    std::string text;
    if (!ReadWholeFile(record, &text, error)) return false;
    // Cutting to 64 characters drops a trailing newline. A shorter record stays short and fails
    // the size check below, and uppercase digits are refused.
    live->keyRecord = text.substr(0, kFingerprintDigits);
    if (live->keyRecord.size() != kFingerprintDigits ||
        live->keyRecord.find_first_not_of("0123456789abcdef") != std::string::npos) {
      *error = record.string() + " is not a key fingerprint (64 hexadecimal digits)";
      return false;
    }
  }
  return true;
}

// On success *recordKey tells the caller to write the key record: a key was given and its
// fingerprint differs from the recorded one. That covers a first signing, a signed channel without
// a record, and a change with --new-key.
bool CheckChannelKey(const LiveChannel& live, const SigningKey* key, bool newKey, const std::string& keyName,
                     bool* recordKey, std::string* error) {
  *recordKey = false;
  if (newKey && !key) {
    *error = "--new-key needs the new key with --sign";
    return false;
  }
  const std::string fingerprint = key ? KeyFingerprint(*key) : std::string();
  const bool keyed = !live.keyRecord.empty() || live.signedList;
  if (keyed && !key) {
    *error = std::string("the channel is signed") +
             (live.keyRecord.empty() ? " (setup.update.sig)" : " with the key " + live.keyRecord.substr(0, 16) +
                                                                   "... (" + kKeyRecordName + ")") +
             ": give its key with --sign (installers carrying it refuse an unsigned list)";
    return false;
  }
  // A channel with neither record nor signature accepts any key, or none.
  bool same = !keyed;
  if (!live.keyRecord.empty()) {
    same = fingerprint == live.keyRecord;
  } else if (live.signedList) {
    std::string why;
    // Without a record the key proves itself by verifying the live signature over the live list.
    // It cannot be null here, since a signed channel without a key was turned away above.
    same = VerifySignature(*key, live.listText, live.signatureText, &why);
  }
  if (!same && !newKey) {
    *error = keyName + " (fingerprint " + fingerprint.substr(0, 16) +
             "...) is not the key that signs this channel: installers carrying that key would refuse every list it "
             "signs; a new key goes in only with --new-key";
    return false;
  }
  *recordKey = key && (live.keyRecord != fingerprint);
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The decimal number one larger (digits only, no sign).
static std::string Incremented(std::string number) {
  // Carries from the right: "1299" turns into "1200" on the way and ends as "1300".
  for (size_t i = number.size(); i-- > 0;) {
    if (number[i] != '9') {
      ++number[i];
      return number;
    }
    number[i] = '0';
  }
  // Reached when every digit was a nine: "999" gives "1000", one digit longer.
  return "1" + number;
}

// yyyymmddHHMMSS in UTC: the stamps of channels published before stamps
// were milliseconds.
static std::string UtcStamp(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
  return text;
}

bool NextStamp(const LiveChannel& live, const std::string& requested, int64_t nowMs, std::string* stamp,
               std::string* error) {
  // Installations may hold any release the channel has had, live or not:
  // the next one must be newer than the newest of them.
  std::string liveTime = live.time;
  // Takes the newest release on disk when the list's own stamp is unordered or older, as when an
  // earlier list was put back.
  if (!live.newest.empty() && (!IsOrderedStamp(liveTime) || CompareStamps(live.newest, liveTime) == StampOrder::kNewer))
    liveTime = live.newest;
  const bool liveOrdered = IsOrderedStamp(liveTime);
  if (liveOrdered && liveTime.size() > kLegacyStampDigits) {
    *error = "the live stamp " + liveTime + " has " + std::to_string(liveTime.size()) +
             " digits: installations that hold it order every stamp of " + std::to_string(kStampDigits) +
             " digits below it and refuse it; publish to a new channel";
    return false;
  }
  const bool legacy = liveOrdered && liveTime.size() == kLegacyStampDigits;
  const size_t digits = legacy ? kLegacyStampDigits : kStampDigits;
  // The limit is written in the same form as the candidate, because stamps of different lengths do
  // not compare as times.
  const std::string limit = legacy ? UtcStamp(nowMs + kStampMaxAheadMs) : std::to_string(nowMs + kStampMaxAheadMs);
  std::string candidate = requested;
  if (candidate.empty()) {
    candidate = legacy ? UtcStamp(nowMs) : std::to_string(nowMs);
    // The clock may stand at or behind the live stamp, after two quick publishes or a clock set
    // back. The result only has to be larger, not a real time: 20240101235959 gives
    // 20240101235960.
    if (liveOrdered && CompareStamps(candidate, liveTime) != StampOrder::kNewer) candidate = Incremented(liveTime);
  }
  const std::string form = legacy ? std::to_string(digits) + " digits (this channel's stamps are the UTC time, yyyymmddHHMMSS)"
                                  : std::to_string(digits) + " digits (Unix milliseconds)";
  // Also catches a stamp that gained a digit when it was incremented.
  if (!IsOrderedStamp(candidate) || candidate.size() != digits) {
    *error = "the stamp " + candidate + " is not " + form;
    return false;
  }
  if (CompareStamps(candidate, limit) == StampOrder::kNewer) {
    *error = "the stamp " + candidate + " is more than a day ahead of the clock (" +
             (legacy ? UtcStamp(nowMs) : std::to_string(nowMs)) + ")";
    return false;
  }
  // Concerns requested stamps, as one chosen above is already newer than the live one.
  if (liveOrdered && CompareStamps(candidate, liveTime) != StampOrder::kNewer) {
    *error = "the stamp " + candidate + " is not newer than the channel's release " + liveTime +
             ": installations of that release would refuse it (a release is never rewritten; to go back, build the "
             "older folder again under a new stamp)";
    return false;
  }
  *stamp = candidate;
  return true;
}

// Matches by name prefix alone, so it would also take the staging of a publish still running. Call
// it under the exclusive lock and before staging anything of one's own.
void RemoveLeftovers(const fs::path& channelDir, std::vector<std::string>* removed) {
  std::error_code ec;
  // Paths are collected first so that no folder changes while it is being iterated. A folder that
  // does not exist yields no entries.
  std::vector<fs::path> doomed;
  for (const fs::path& folder : {channelDir, channelDir / names::kStoreFolder, channelDir / names::kPatchFolder}) {
    const std::string prefix = folder == channelDir ? kStagingPrefix : kStoreTemporaryPrefix;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.path().filename().string().rfind(prefix, 0) == 0) doomed.push_back(entry.path());
  }
  for (const fs::path& path : doomed)
    if (fs::remove_all(path, ec) > 0 && removed) removed->push_back(path.string());
}

void Placement::Revert() {
  // Undoes the newest move first, so a target moved onto twice ends with its first content. An
  // empty backup means the target did not exist before, so it is removed.
  for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
    if (it->backup.empty())
      unlink(it->final.c_str());
    else
      rename(it->backup.c_str(), it->final.c_str());
  }
  done_.clear();
}

// A failed move undoes the earlier ones itself. A failed flush returns false with the moves still
// in place and done_ filled, so Revert can still take them back.
bool Placement::Commit(const fs::path& backupFolder, std::string* error) {
  std::vector<Done>& done = done_;
  std::set<fs::path> folders;
  bool ok = true;
  for (size_t k = 0; ok && k < moves_.size(); ++k) {
    const Move& move = moves_[k];
    Done d{move.final, {}};
    if (access(move.final.c_str(), F_OK) == 0) {
      d.backup = backupFolder / std::to_string(k);
      // A hard link keeps the old content under a second name while the target stays present
      // throughout. It needs backupFolder to exist on the same file system and the numbered name
      // to be unused.
      if (link(move.final.c_str(), d.backup.c_str()) != 0) {
        *error = SystemFailure("cannot keep aside", move.final);
        ok = false;
        break;
      }
    }
    if (rename(move.staged.c_str(), move.final.c_str()) != 0) {
      *error = SystemFailure("cannot put in place", move.final);
      ok = false;
      break;
    }
    // Recorded only after the rename succeeded, so Revert never touches a target that was not
    // replaced.
    done.push_back(d);
    folders.insert(move.final.parent_path());
  }
  if (!ok) Revert();
  // A rename survives a power loss only once its folder is flushed. This runs after a Revert too,
  // to make the restored names last, and the first error is the one kept.
  for (const fs::path& folder : folders) {
    std::string why;
    if (!FlushPath(folder, &why) && ok) {
      *error = why;
      ok = false;
    }
  }
  return ok;
}

}  // namespace zir::publish
