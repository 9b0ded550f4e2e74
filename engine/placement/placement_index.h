// What this installer placed, kept in the installation so that a run with
// nothing to change need not hash every installed file again: per file its
// size, last-write time and file ID (volume serial and file index, which a
// replaced file never keeps), and the MD5 the file had when they were read.
//
// Stored as text beside the manifest: a header line, one tab-separated row
// per file (path relative to the installation, as placed), and a closing
// line with the MD5 of everything before it. A file that is missing, of
// another version, cut short or altered in any way is not used at all: every
// file is then hashed, as without an index.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace zir {

class DigestService;

inline constexpr char kPlacementIndexFile[] = "placed.index";

// The facts of a file that tell whether it changed since they were read.
struct FileFacts {
  uint64_t size = 0;
  uint64_t writeTime = 0;   // FILETIME ticks
  uint64_t volume = 0;      // volume serial number
  uint64_t fileId = 0;      // file ID on that volume (low and high halves)
  uint64_t fileIdHigh = 0;
  bool operator==(const FileFacts& other) const {
    return size == other.size && writeTime == other.writeTime && volume == other.volume && fileId == other.fileId &&
           fileIdHigh == other.fileIdHigh;
  }
};

// Opens the file for its attributes only (any sharing); false when it cannot
// or when it is a folder.
bool ReadFileFacts(const std::string& path, FileFacts& facts);
// The same through a handle the caller opened (with at least the right to
// read its attributes) for the file at `path`.
bool ReadOpenFileFacts(void* file, const std::string& path, FileFacts& facts);

// The serial number of the volume of a path on a drive ("D:..."), read from
// the drive's root once and remembered; false for any other path.
bool VolumeOfDrive(const std::string& path, uint64_t& volume);

class PlacementIndex {
 public:
  // `root` is the installation folder (ends in a backslash); only files
  // below it have rows.
  PlacementIndex(const DigestService* digests, std::string root);

  // Reads the rows an earlier run saved; false (and no rows) when the file
  // is missing or damaged.
  bool Load(const std::string& path);
  // Replaces the file with this run's rows in one step: a run cut short
  // leaves the earlier index (or none), never a half-written one.
  bool Save(const std::string& path) const;

  // The MD5 of the file at `path` (lower-case hex; empty when it cannot be
  // read): the row's when size, time and ID match, hashed otherwise. Either
  // way the answer becomes this run's row. `known`: the file's facts as its
  // folder's listing gave them (not read again). Safe from several threads.
  std::string Md5Of(const std::string& path, const FileFacts* known = nullptr);
  // The same for a file the caller has opened for reading (a HANDLE): its
  // facts and content are read through that handle.
  std::string Md5OfOpened(const std::string& path, void* file);
  // The MD5 of the file at `path` as this run's or the earlier run's row
  // gives it, when the file's facts still match that row; empty otherwise
  // (nothing is hashed). What a caller asks after the decisions read it.
  std::string VouchedMd5(const std::string& path) const;
  // A run in which nothing vouches for any file (a repair, a damaged index):
  // every installed file is hashed, so looking at one is opening it.
  void HashEverything() { hashEverything_ = true; }
  bool HashesEverything() const { return hashEverything_; }
  // A file this run has just written with content of a known MD5.
  void Placed(const std::string& path, const std::string& md5);
  // A file this run removed: it has no row in this run's index.
  void Forget(const std::string& path);
  // A file this run has just moved into place, with the facts it had before
  // (a rename keeps its ID, size and time); a Placed of it after this reads
  // nothing again.
  void Moved(const std::string& path, const std::string& md5, const FileFacts& facts);

  size_t KnownRows() const { return known_.size(); }
  size_t Hashed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hashed_;
  }

 private:
  struct Row {
    FileFacts facts;
    std::string md5;
    // This run moved the file into place with these facts: a Placed of the
    // same content reads nothing again.
    bool moved = false;
  };
  bool KeyOf(const std::string& path, std::string& key) const;
  std::string Md5Through(const std::string& path, const FileFacts* known, void* file);
  std::string Text() const;

  const DigestService* digests_;
  std::string root_;
  std::map<std::string, Row> known_;  // from the earlier run
  mutable std::mutex mutex_;
  std::map<std::string, Row> seen_;   // this run's
  size_t hashed_ = 0;
  bool hashEverything_ = false;
};

}  // namespace zir
