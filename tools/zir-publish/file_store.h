// The per-file store beside the volumes, "<out>/<channel>/files/": one
// object per distinct file content, named by the content's SHA-256, either
// xz-encoded ("<sha256>.xz": one LZMA2 stream with a CRC64 check) or, when
// encoding does not pay, the content itself ("<sha256>"). An object is
// written once, under a temporary name and then linked into place, and never
// rewritten: every release that holds the content shares it, so a server
// or CDN may cache objects for ever.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zir::publish {

struct StoredObject {
  std::string name;          // file name in the store
  uint64_t encodedSize = 0;  // the object file's size
  bool written = false;      // false: an object of that content was already there
};

// Puts the content of `sourcePath` (its SHA-256 `sha256`, `size` bytes) into
// `storeFolder`. `level` is 7-Zip's -mx level (0: stored as it is). The file
// is read again while it is encoded: content that no longer matches its
// digest fails (an object must hold what its name says, for ever).
// `progressBytes`, when given, grows by the file's bytes as they are read.
bool PutObject(const std::filesystem::path& storeFolder, const std::string& sourcePath, const std::string& sha256,
               uint64_t size, int level, StoredObject* object, std::string* error,
               std::atomic<uint64_t>* progressBytes = nullptr);

// Writes `bytes` as `folder`/`name` the way objects are written: under a
// temporary name, on disk, then linked into place; a file already of that
// name is kept as it is (true).
bool PutOnce(const std::filesystem::path& folder, const std::string& name, const std::string& bytes,
             std::string* error);

// Decodes the object at `path` with `size` bytes as the hard bound and
// checks that the content has that size, `sha256` and, when given, `md5`.
bool CheckObject(const std::filesystem::path& path, uint64_t size, const std::string& sha256, const std::string& md5,
                 std::string* why);

// A release is a stamp with volumes "<time>_setup.7z.*" or a file index
// "<time>.files" in the channel folder, ordered by stamp (as numbers). A
// prune keeps the newest `keep` releases and the one the package list names;
// of every other it removes the volumes and the index, and from the store
// every object no kept release's index names (and what killed builds left).
// Files that are neither are left alone. It holds the channel's lock.
// Patches go the same way: one no kept index names is removed. A kept patch
// does not keep the object it starts from: installers apply it to the file
// they hold, and the newest release's patches from pruned releases are the
// ones an update needs most.
struct PruneReport {
  std::vector<std::string> releasesKept;
  int releasesRemoved = 0;
  int objectsKept = 0, objectsRemoved = 0;
  int patchesKept = 0, patchesRemoved = 0;
  uint64_t bytesRemoved = 0;  // objects', patches' and releases'
  std::vector<std::pair<std::string, uint64_t>> removed;  // path, bytes: removed (or, dry, to be)
};
// Nothing is removed when an index of a kept release cannot be read, or
// with `dryRun` (the report then says what would go).
bool PruneChannel(const std::string& outFolder, const std::string& channel, int keep, bool dryRun,
                  PruneReport* report, std::string* error);

// The stamps of the releases in the channel folder, oldest first.
std::vector<std::string> ReleaseStamps(const std::filesystem::path& channelFolder);
// Whether release stamp `a` is older than `b`: the order of ReleaseStamps.
bool StampBefore(const std::string& a, const std::string& b);

}  // namespace zir::publish
