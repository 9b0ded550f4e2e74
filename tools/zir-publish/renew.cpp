/*
 * Gives the live package list of a channel a later expiry and signs it again, without building a
 * release. RenewList edits the list's text in memory, reads it back to check it, confirms that the
 * files it names are in place, and writes list, signature and perhaps a key record into a staging
 * folder. Only then does Placement move them to the channel. The channel lock is held from before
 * the live list is read until the end, and each check comes before the first new file is written.
 */
#include "renew.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "channel.h"
#include "formats/package_list.h"
#include "formats/release_stamp.h"
#include "install_names.h"
#include "publish_digest.h"
#include "publish_files.h"
#include "release_report.h"

namespace fs = std::filesystem;

namespace zir::publish {

constexpr long long kMsPerDay = 24LL * 60 * 60 * 1000;

static bool WithExpiry(const LiveChannel& live, const std::string& expires, std::string* text, std::string* error);
static std::string Quoted(const std::string& digits);
static bool NamedFilesInPlace(const fs::path& channelDir, const PackageList& list, std::string* error);

// A JSON string of digits (a stamp or an expiry): nothing to escape.
static std::string Quoted(const std::string& digits) { return "\"" + digits + "\""; }

// The list's text with "expires" set: the member replaced where it is, or
// put right after "time" (where a build writes it). Every other byte stays.
static bool WithExpiry(const LiveChannel& live, const std::string& expires, std::string* text, std::string* error) {
  *text = live.listText;
  if (!live.expires.empty()) {
    // Looks for the exact member with its current value and no spaces, so a list formatted in
    // another way is refused and not edited by guesswork.
    const std::string member = "\"expires\":" + Quoted(live.expires);
    const size_t at = text->find(member);
    if (at != std::string::npos) {
      text->replace(at, member.size(), "\"expires\":" + Quoted(expires));
      return true;
    }
  } else {
    // The list must begin with this text. {"time":"5" becomes {"time":"5","expires":"9" and the
    // rest follows unchanged.
    const std::string head = "{\"time\":" + Quoted(live.time);
    if (text->rfind(head, 0) == 0) {
      text->insert(head.size(), ",\"expires\":" + Quoted(expires));
      return true;
    }
  }
  *error = "the live list is not in the form zir-publish writes; build a new release instead";
  return false;
}

// Each volume the list names with its listed size, and the index with its
// listed size and SHA-256: a renewed list must not send cafés to a release
// that is no longer there.
static bool NamedFilesInPlace(const fs::path& channelDir, const PackageList& list, std::string* error) {
  std::error_code ec;
  for (const PackageVolume& v : list.volumes) {
    const fs::path volume = channelDir / (list.time + names::kVolumeInfix + v.suffix);
    // On failure file_size returns the largest value, which becomes -1 in the cast; testing ec as
    // well keeps that from passing as a size.
    if (static_cast<int64_t>(fs::file_size(volume, ec)) != v.size || ec) {
      *error = "volume " + volume.string() + " is missing or not its listed size: the release cannot be renewed";
      return false;
    }
  }
  const std::string& index = list.files.name;
  // The list names no index, so the volumes were all there was to check.
  if (index.empty()) return true;
  std::string text;
  if (!ReadWholeFile(channelDir / index, &text, error)) return false;
  if (Sha256HexOfBytes(text) != list.files.sha256) {
    *error = (channelDir / index).string() + " is not the index the list names: the release cannot be renewed";
    return false;
  }
  return true;
}

bool RenewList(const RenewOptions& options, std::string* message) {
  const fs::path channelDir = fs::path(options.outFolder) / options.channel;
  std::error_code ec;
  if (!fs::exists(channelDir / names::kPackageList, ec)) {
    *message = "no live list at " + (channelDir / names::kPackageList).string();
    return false;
  }
  // Loaded before the lock is taken, so waiting at a passphrase prompt does not hold the channel.
  SigningKeyPtr key = LoadSigningKey(options.signingKey, message, options.passFile);
  if (!key) return false;
  std::unique_ptr<ChannelLock> lock = ChannelLock::Take(channelDir, false, message);
  if (!lock) return false;
  RemoveLeftovers(channelDir, nullptr);
  LiveChannel live;
  bool recordKey = false;
  // The list is read under the lock, so the text edited below is the one that stays live until the
  // commit.
  if (!ReadLiveChannel(channelDir, &live, message) ||
      !CheckChannelKey(live, key.get(), false, options.signingKey, &recordKey, message))
    return false;
  // Counted from now, not from the old expiry: 30 days add 2,592,000,000 ms to the current time.
  const std::string expires = std::to_string(NowMs() + options.expiresDays * kMsPerDay);
  int64_t current = 0;
  // An equal or earlier date is refused, so a renewal cannot shorten the list's life. A list that
  // never expires skips this and gains an expiry.
  if (!live.expires.empty() && ParseUnixMs(live.expires, current) && CompareStamps(expires, live.expires) != StampOrder::kNewer) {
    *message = "the list already expires " + DateText(live.expires) + ", not before " + DateText(expires) +
               ": renew with more --expires-days";
    return false;
  }
  std::string text;
  PackageList renewed;
  if (!WithExpiry(live, expires, &text, message)) return false;
  // Reads the edited text back to prove that the edit changed the expiry and kept the release's
  // stamp.
  if (!ParsePackageList(text, renewed) || renewed.time != live.time || renewed.expires != expires) {
    *message = "the renewed list does not read back as the same release; nothing changed";
    return false;
  }
  if (!NamedFilesInPlace(channelDir, renewed, message)) return false;
  // The process id keeps the name apart from that of another running process.
  const fs::path staging = channelDir / (kStagingPrefix + std::to_string(getpid()));
  if (mkdir(staging.c_str(), 0755) != 0) {
    *message = SystemFailure("cannot create the staging folder", staging);
    return false;
  }
  const std::string listName = names::kPackageList, sigName = listName + kSignatureSuffix;
  Placement placement;
  // Only names the moves: the staged files do not exist yet and are written in the chain below.
  placement.Add(staging / sigName, channelDir / sigName);
  placement.Add(staging / listName, channelDir / listName);
  if (recordKey) placement.Add(staging / kKeyRecordName, channelDir / kKeyRecordName);
  // Each step runs only if the one before it succeeded, so Commit is reached with all files
  // written. SignFile reads the staged list back from disk and puts the signature beside it under
  // its default name, which is sigName.
  const bool ok = WriteNewFile(staging / listName, text, message) &&
                  SignFile(*key, (staging / listName).string(), message) &&
                  (!recordKey || WriteNewFile(staging / kKeyRecordName, KeyFingerprint(*key) + "\n", message)) &&
                  placement.Commit(staging, message);
  // Runs after success and failure alike, and an error here does not change the result.
  fs::remove_all(staging, ec);
  if (ok)
    *message = "renewed release " + live.time + ": expires " + DateText(expires) + " (was " +
               (live.expires.empty() ? std::string("never") : DateText(live.expires)) + ")";
  return ok;
}

}  // namespace zir::publish
