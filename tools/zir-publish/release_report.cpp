/*
 * Puts a release into words by comparing two file indexes and looking up readable paths in the
 * stored manifests. DescribeRelease serves a build and takes its totals from the build's report;
 * CheckExpiry serves verify, reads the live list and finds the older release itself. Both load the
 * two releases with ReadRelease and pass them to ChangesText, which sorts files into added,
 * changed and removed and estimates the download. When a release cannot be read the comparison is
 * left out or replaced by a note, and this does not count as a problem.
 */
#include "release_report.h"

#include <lzma.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "channel.h"
#include "file_store.h"
#include "formats/file_index.h"
#include "formats/file_manifest.h"
#include "formats/release_stamp.h"
#include "install_names.h"
#include "progress_line.h"
#include "publish_files.h"
#include "text.h"

namespace fs = std::filesystem;

namespace zir::publish {

constexpr long long kMsPerDay = 24LL * 60 * 60 * 1000;
// Paths listed per kind of change; the rest is counted.
constexpr size_t kListedChanges = 20;
// A manifest larger than this is not read for the summary.
constexpr uint64_t kMaxManifestBytes = uint64_t(256) << 20;
// 1 GiB: liblzma stops with an error when decoding would need more memory than this.
constexpr uint64_t kDecoderMemoryLimit = uint64_t(1) << 30;

namespace {
// One release as the summary sees it: its index and the paths of its entries.
struct ReleaseFiles {
  bool known = false;
  FileIndex index;
  std::map<std::string, std::string> pathOf;  // entry id -> path (UTF-8)
};
}  // namespace

static bool ReadRelease(const fs::path& channelDir, const std::string& stamp, ReleaseFiles* release);
static std::string ChangesText(const fs::path& channelDir, const ReleaseFiles& now, const ReleaseFiles& before,
                               uint64_t volumeBytes);
static uint64_t VolumeBytes(const fs::path& channelDir, const std::string& stamp);

// Whole seconds are enough, so the milliseconds are dropped: "1767225600000" becomes "2026-01-01
// 00:00 UTC".
std::string DateText(const std::string& unixMs) {
  int64_t ms = 0;
  if (!ParseUnixMs(unixMs, ms)) return unixMs;
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[48];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
  return text;
}

// The release's index and, from the manifest object in the store, the path
// of each entry. `known` stays false when either cannot be read.
static bool ReadRelease(const fs::path& channelDir, const std::string& stamp, ReleaseFiles* release) {
  std::string text, why;
  // The manifest's size is checked here, before its object is read and before a buffer of that
  // size is made.
  if (stamp.empty() || !ReadWholeFile(channelDir / (stamp + names::kFileIndexSuffix), &text, &why) ||
      !ParseFileIndex(text, release->index) || release->index.manifest.size > kMaxManifestBytes)
    return false;
  const StoreObject& m = release->index.manifest;
  std::string stored;
  if (!ReadWholeFile(channelDir / names::kStoreFolder / m.name, &stored, &why)) return false;
  std::string manifest = stored;
  if (m.Encoded()) {
    // The index states the decoded size, so the whole output can be allocated at once and decoded
    // in a single call.
    manifest.assign(m.size, '\0');
    // Passed by address because liblzma writes the needed amount back when the limit is too low.
    uint64_t memory = kDecoderMemoryLimit;
    size_t inPos = 0, outPos = 0;
    // More data than the index states does not fit and fails the decode; less data passes it and
    // is caught by comparing outPos with the size.
    if (lzma_stream_buffer_decode(&memory, 0, nullptr, reinterpret_cast<const uint8_t*>(stored.data()), &inPos,
                                  stored.size(), reinterpret_cast<uint8_t*>(manifest.data()), &outPos,
                                  manifest.size()) != LZMA_OK ||
        outPos != m.size)
      return false;
  }
  Manifest doc;
  if (!ParseManifest(manifest, doc)) return false;
  for (const ManifestEntry& e : doc.entries) release->pathOf[e.id] = LocalToUtf8(e.path);
  release->known = true;
  return true;
}

// Adds up the files whose names begin with the stamp and the volume infix. A folder that cannot be
// opened yields no entries and so a total of 0.
static uint64_t VolumeBytes(const fs::path& channelDir, const std::string& stamp) {
  uint64_t total = 0;
  std::error_code ec;
  const std::string prefix = stamp + names::kVolumeInfix;
  for (const auto& entry : fs::directory_iterator(channelDir, ec))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) total += entry.file_size(ec);
  return total;
}

// Files added, changed and removed since `before`, and what an update from
// it fetches: the objects of the files that differ (the store), or the
// volumes, whichever the installer picks (the store while it weighs less
// than half the volumes).
static std::string ChangesText(const fs::path& channelDir, const ReleaseFiles& now, const ReleaseFiles& before,
                               uint64_t volumeBytes) {
  // Points into before.index, which must outlive the map. Each file matched below is erased, so
  // what remains at the end is the removed files.
  std::map<std::string, const IndexedFile*> old;
  for (const auto& [member, file] : before.index.files) old[member] = &file;
  std::vector<std::string> added, changed, removed;
  uint64_t addedBytes = 0, changedBytes = 0, removedBytes = 0, fetchBytes = 0;
  std::set<std::string> fetched;
  // Counts an object once however many files share its content: two added files with the same 5 MB
  // object add 5 MB, not 10. Folders have no content to fetch.
  auto fetch = [&](const IndexedFile& e) {
    if (!e.folder && fetched.insert(e.content.name).second) fetchBytes += e.content.encodedSize;
  };
  // In the manifest's order, as the publisher sees the release.
  for (const std::string& id : now.index.order) {
    // Each id in the order must also be in files, as at() throws otherwise.
    const IndexedFile& e = now.index.files.at(id);
    auto it = old.find(id);
    // An id without a path in the manifest is listed under the id itself.
    const std::string path = now.pathOf.count(id) ? now.pathOf.at(id) : id;
    if (it == old.end()) {
      added.push_back(path + " (" + ByteText(e.content.size) + ")");
      addedBytes += e.content.size;
      fetch(e);
    } else {
      // A new stored name counts as a change even when the MD5 is equal.
      if (it->second->md5 != e.md5 || it->second->storedName != e.storedName) {
        changed.push_back(path + " (" + ByteText(it->second->content.size) + " -> " + ByteText(e.content.size) + ")");
        // The total counts the new size in full, not the difference from the old one.
        changedBytes += e.content.size;
        fetch(e);
      }
      old.erase(it);
    }
  }
  // These are in id order, since the map is sorted, and their paths come from the older release,
  // where they still exist.
  for (const auto& [id, e] : old) {
    removed.push_back((before.pathOf.count(id) ? before.pathOf.at(id) : id) + " (" + ByteText(e->content.size) + ")");
    removedBytes += e->content.size;
  }
  std::string text = "since release " + before.index.time + ": " + std::to_string(added.size()) + " files added (" +
                     ByteText(addedBytes) + "), " + std::to_string(changed.size()) + " changed (" +
                     ByteText(changedBytes) + "), " + std::to_string(removed.size()) + " removed (" +
                     ByteText(removedBytes) + ")\n";
  for (const auto& [word, paths] : {std::pair<const char*, const std::vector<std::string>&>{"added", added},
                                    {"changed", changed},
                                    {"removed", removed}}) {
    for (size_t k = 0; k < paths.size() && k < kListedChanges; ++k) text += "  " + std::string(word) + " " + paths[k] + "\n";
    // With 23 added files, 20 are listed and the last line says "... and 3 more added".
    if (paths.size() > kListedChanges)
      text += "  ... and " + std::to_string(paths.size() - kListedChanges) + " more " + word + "\n";
  }
  // An update needs the new manifest as well, hence its bytes here and the + 1 in the object count
  // below.
  fetchBytes += now.index.manifest.encodedSize;
  // Strictly less than half: against volumes of 100 MB, 49 MB of objects means the store, 50 MB
  // the volumes.
  const bool store = fetchBytes < volumeBytes / 2;
  text += "an update from release " + before.index.time + " fetches " +
          (store ? ByteText(fetchBytes) + " in " + std::to_string(fetched.size() + 1) + " objects from the store" +
                       " (the volumes: " + ByteText(volumeBytes) + ")"
                 : "the volumes, " + ByteText(volumeBytes) + " (the store's objects would weigh " +
                       ByteText(fetchBytes) + ")") +
          "\n";
  return text;
}

std::string DescribeRelease(const std::string& outFolder, const std::string& channel, const BuildReport& report) {
  const fs::path channelDir = fs::path(outFolder) / channel;
  std::string text = "stamp " + report.stamp + ", expires " +
                     (report.expires.empty() ? std::string("never") : DateText(report.expires)) + "\n";
  text += std::to_string(report.files) + " files, " + std::to_string(report.folders) + " folders in " +
          std::to_string(report.volumes) + " volumes (" + ByteText(report.packageBytes) + ")\n";
  // The store and patch lines appear only when the report counts any.
  if (report.objects)
    text += "store: " + std::to_string(report.objects) + " objects (" + ByteText(report.objectBytes) + "), " +
            std::to_string(report.objectsWritten) + " new (" + ByteText(report.objectBytesWritten) + ")\n";
  if (report.patches)
    text += "patches: " + std::to_string(report.patches) + " (" + ByteText(report.patchBytes) + "), " +
            std::to_string(report.patchesWritten) + " new (" + ByteText(report.patchBytesWritten) + ")\n";
  ReleaseFiles now, before;
  // Tested before any file is read, as a first release has nothing to compare with.
  if (report.previous.empty()) return text + "the channel's first release\n";
  if (!ReadRelease(channelDir, report.stamp, &now) || !ReadRelease(channelDir, report.previous, &before))
    return text + "since release " + report.previous + ": no file index to compare with\n";
  return text + ChangesText(channelDir, now, before, report.packageBytes);
}

bool CheckExpiry(const std::string& outFolder, const std::string& channel, std::string* summary,
                 std::string* warning, std::vector<std::string>* problems) {
  const fs::path channelDir = fs::path(outFolder) / channel;
  LiveChannel live;
  std::string why;
  // Without a readable list there is no expiry to judge, so the result is true and the summary
  // stays as the caller set it.
  if (!ReadLiveChannel(channelDir, &live, &why) || !live.hasList) return true;  // verify names the list's fault
  *summary = "stamp " + live.time + ", expires " + (live.expires.empty() ? std::string("never") : DateText(live.expires)) + "\n";
  bool fresh = true;
  int64_t expires = 0;
  // A list without an expiry never goes stale and skips all the checks.
  if (!live.expires.empty()) {
    const int64_t now = NowMs();
    if (!ParseUnixMs(live.expires, expires)) {
      problems->push_back("\"expires\" " + live.expires + " is not Unix milliseconds");
      fresh = false;
    } else if (expires <= now) {
      problems->push_back("the list expired " + DateText(live.expires) + " (now " + DateText(std::to_string(now)) +
                          "): installers refuse it; renew it (zir-publish renew) or build a new release");
      fresh = false;
    } else if (expires - now < kExpiryWarningDays * kMsPerDay) {
      *warning = "the list expires " + DateText(live.expires) + ", within " + std::to_string(kExpiryWarningDays) +
                 " days: renew it (zir-publish renew)";
    }
  }
  std::string previous;
  // The last match is kept, so this finds the newest older release as long as ReleaseStamps lists
  // stamps in ascending order. Releases without an index are passed over, as they cannot be
  // compared.
  for (const std::string& stamp : ReleaseStamps(channelDir))
    if (stamp != live.time && CompareStamps(stamp, live.time) == StampOrder::kOlder &&
        fs::exists(channelDir / (stamp + names::kFileIndexSuffix)))
      previous = stamp;
  ReleaseFiles now, before;
  // Only adds to the summary; the result depends on the expiry alone.
  if (!previous.empty() && ReadRelease(channelDir, live.time, &now) && ReadRelease(channelDir, previous, &before))
    *summary += ChangesText(channelDir, now, before, VolumeBytes(channelDir, live.time));
  return fresh;
}

}  // namespace zir::publish
