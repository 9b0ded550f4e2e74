/*
 * Keeps file content in a store under its SHA-256, checks stored objects against an index, and
 * removes releases a channel no longer keeps. PutObject encodes or copies a source into a
 * temporary file, digests it on the way, and links it to its final name only when the digest fits
 * and the bytes are on disk. Since a name stands for its content, a name already there is taken as
 * done and not written again. CheckObject goes the other way, decoding an object and comparing
 * length and digests. PruneChannel works under the channel's lock: it collects what the kept
 * releases name before it removes anything else.
 */
#include "file_store.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "channel.h"
#include "formats/file_index.h"
#include "install_names.h"
#include "interruption.h"
#include "publish_digest.h"

namespace fs = std::filesystem;

namespace zir::publish {

constexpr size_t kChunk = 1 << 20;
// Encoding pays when it saves at least this share of the content (1/32):
// below that, the installer's decoding costs more than the bytes it saves.
constexpr uint64_t kMinSavingDivisor = 32;
// A store's temporary files begin so; never an object name.
constexpr char kTemporaryPrefix[] = ".tmp-";

// An open file descriptor, closed when it goes.
class Descriptor {
 public:
  // A negative descriptor stands for a failed open and is not closed.
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after its number was given to
  // another file.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// A temporary file in the store, removed when it goes: once linked into
// place under its object name only that name remains.
class TemporaryObject {
 public:
  TemporaryObject(const fs::path& folder, const std::string& sha256);
  ~TemporaryObject() {
    // Only a file this object created is removed: when the open failed, the path may belong to
    // someone else. Unlinking takes away one name, so content linked to its object name stays.
    if (fd_.Get() >= 0) unlink(path_.c_str());
  }
  int Fd() const { return fd_.Get(); }
  const fs::path& Path() const { return path_; }

 private:
  static std::atomic<unsigned> counter_;
  // Must stay declared before fd_: members are initialised in this order, and the open uses the
  // path.
  fs::path path_;
  Descriptor fd_;
};

std::atomic<unsigned> TemporaryObject::counter_{0};

static bool ReadSome(int fd, std::vector<uint8_t>* buffer, size_t* got);
static bool WriteAll(int fd, const uint8_t* bytes, size_t size);
static uint32_t DictionaryFor(uint64_t size, uint32_t presetDictionary);
static bool EncodeXz(int source, int target, uint64_t size, int level, uint64_t* encodedSize, std::string* sha256,
                     std::string* error, std::atomic<uint64_t>* progressBytes, uint64_t* consumed);
static bool CopyRaw(int source, int target, uint64_t* copied, std::string* sha256,
                    std::atomic<uint64_t>* progressBytes);
static uint64_t DecoderMemoryFor(uint64_t dictionary);
static bool CheckEncoded(int fd, uint64_t size, StreamDigest& sha, StreamDigest& md5, std::string* why);
static std::string ReadWhole(const fs::path& path);

// The process id keeps publishers apart and the atomic counter keeps threads of one process apart,
// even for the same content. O_EXCL makes the open fail rather than share a file that exists.
TemporaryObject::TemporaryObject(const fs::path& folder, const std::string& sha256)
    : path_(folder / (kTemporaryPrefix + sha256 + "-" + std::to_string(getpid()) + "-" +
                      std::to_string(counter_.fetch_add(1)))),
      fd_(open(path_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644)) {}

// One read, which may bring less than the buffer holds. True with 0 bytes is the end of the file;
// false is an error, with errno set.
static bool ReadSome(int fd, std::vector<uint8_t>* buffer, size_t* got) {
  ssize_t n;
  do {
    n = read(fd, buffer->data(), buffer->size());
  } while (n < 0 && errno == EINTR);
  *got = n > 0 ? static_cast<size_t>(n) : 0;
  return n >= 0;
}

static bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
  // write may take only part of the bytes, so the rest is offered again. A result of 0 counts as a
  // failure, or the loop might never end.
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A dictionary larger than the file buys nothing and costs the encoder (and
// the installer's decoder) memory: small files get one just big enough,
// the bound the installer holds objects to (install_names.h).
static uint32_t DictionaryFor(uint64_t size, uint32_t presetDictionary) {
  // The minimum is taken in 64 bits. It cannot exceed the preset's 32-bit size, so the cast loses
  // nothing.
  return static_cast<uint32_t>(std::min<uint64_t>(names::ObjectDictionaryBound(size), presetDictionary));
}

// Encodes the whole source as one xz stream. Gives up (true, *encodedSize
// 0) as soon as the stream grows past what would still pay.
static bool EncodeXz(int source, int target, uint64_t size, int level, uint64_t* encodedSize, std::string* sha256,
                     std::string* error, std::atomic<uint64_t>* progressBytes, uint64_t* consumed) {
  *encodedSize = 0;
  lzma_options_lzma options;
  // lzma_lzma_preset returns true when it fails. Levels outside 0 to 9 are moved to the nearest
  // end.
  if (lzma_lzma_preset(&options, static_cast<uint32_t>(std::clamp(level, 0, 9)))) {
    *error = "no xz preset for level " + std::to_string(level);
    return false;
  }
  options.dict_size = DictionaryFor(size, options.dict_size);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC64) != LZMA_OK) {
    *error = "the xz encoder does not start";
    return false;
  }
  // Frees the encoder on every way out from here.
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> owner(&stream, lzma_end);
  // For 3200 bytes the limit is 3100, and the stream must stay below it. Under 32 bytes the
  // division gives 0, so the stream only has to be smaller than the content.
  const uint64_t limit = size - size / kMinSavingDivisor;
  StreamDigest digest(StreamDigest::Kind::kSha256);
  std::vector<uint8_t> in(kChunk), out(kChunk);
  uint64_t written = 0;
  bool ok = true, finished = false, pays = true;
  lzma_action action = LZMA_RUN;
  while (ok && !finished && pays) {
    // New input is read only when the encoder has used up the last chunk. After the empty read the
    // action stays LZMA_FINISH, and further rounds just drain the encoder's output.
    if (stream.avail_in == 0 && action == LZMA_RUN) {
      size_t got = 0;
      ok = ReadSome(source, &in, &got);
      // The digest covers the source's bytes, not the encoded ones, because the object is named by
      // its content.
      digest.Update(in.data(), got);
      *consumed += got;
      if (progressBytes) *progressBytes += got;
      stream.next_in = in.data();
      stream.avail_in = got;
      if (got == 0) action = LZMA_FINISH;
    }
    stream.next_out = out.data();
    stream.avail_out = out.size();
    const lzma_ret ret = lzma_code(&stream, action);
    const size_t produced = out.size() - stream.avail_out;
    written += produced;
    finished = ret == LZMA_STREAM_END;
    // Tested before the write below, so the chunk that crosses the limit is not written.
    pays = written < limit;
    // A failed read leaves ok false and is reported after the loop as a read error, not as one of
    // the encoder.
    if (ok && ret != LZMA_OK && !finished) {
      *error = "the xz encoder failed (" + std::to_string(ret) + ")";
      return false;
    }
    if (ok && pays) ok = WriteAll(target, out.data(), produced);
  }
  if (!ok) {
    *error = std::string("read or write failed: ") + std::strerror(errno);
    return false;
  }
  // Here the stream is finished, so the digest has seen the whole source. When it did not pay, the
  // digest is partial and is not handed out.
  if (pays) {
    *encodedSize = written;
    *sha256 = digest.FinalHex();
  }
  return true;
}

static bool CopyRaw(int source, int target, uint64_t* copied, std::string* sha256,
                    std::atomic<uint64_t>* progressBytes) {
  StreamDigest digest(StreamDigest::Kind::kSha256);
  std::vector<uint8_t> buffer(kChunk);
  *copied = 0;
  size_t got = 0;
  bool ok;
  // ok keeps the last read's result, so the return can tell a failed read from the end of the
  // file; both leave got at 0.
  while ((ok = ReadSome(source, &buffer, &got)) && got > 0) {
    digest.Update(buffer.data(), got);
    if (progressBytes) *progressBytes += got;
    if (!WriteAll(target, buffer.data(), got)) return false;
    *copied += got;
  }
  *sha256 = digest.FinalHex();
  return ok;
}

bool PutObject(const fs::path& storeFolder, const std::string& sourcePath, const std::string& sha256, uint64_t size,
               int level, StoredObject* object, std::string* error, std::atomic<uint64_t>* progressBytes) {
  std::error_code ec;
  // Either form of the content will do: a raw object is kept even when this call asks for
  // encoding, and no second one is made.
  for (bool encoded : {true, false}) {
    const fs::path existing = storeFolder / ObjectName(sha256, encoded);
    if (fs::is_regular_file(existing, ec)) {
      *object = {existing.filename().string(), fs::file_size(existing, ec), false};
      // Counts the full size though nothing is read, so the progress still reaches its total.
      if (progressBytes) *progressBytes += size;
      return true;
    }
  }
  const std::string where = sourcePath + ": ";
  TemporaryObject temporary(storeFolder, sha256);
  Descriptor source(open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (temporary.Fd() < 0 || source.Get() < 0) {
    *error = where + "cannot open it or a temporary object (" + std::strerror(errno) + ")";
    return false;
  }
  uint64_t encodedSize = 0, copied = 0, consumed = 0;
  std::string digest;
  // Level 0 and empty files skip the encoder and are copied raw.
  if (level > 0 && size > 0 &&
      !EncodeXz(source.Get(), temporary.Fd(), size, level, &encodedSize, &digest, error, progressBytes, &consumed)) {
    *error = where + *error;
    return false;
  }
  // EncodeXz leaves 0 here when encoding did not pay, as does skipping it; both lead to the raw
  // copy.
  const bool encoded = encodedSize > 0;
  if (!encoded) {
    // The encoder may have read part of the source and written part of a stream, so both files
    // start over and the old bytes are cut off. Progress is not counted twice: if encoding stopped
    // after 4 MB of 10, the copy reports nothing and the missing 6 MB are added afterwards.
    if (lseek(source.Get(), 0, SEEK_SET) != 0 || ftruncate(temporary.Fd(), 0) != 0 ||
        lseek(temporary.Fd(), 0, SEEK_SET) != 0 ||
        !CopyRaw(source.Get(), temporary.Fd(), &copied, &digest, consumed ? nullptr : progressBytes)) {
      *error = where + "cannot copy it into the store (" + std::strerror(errno) + ")";
      return false;
    }
    encodedSize = copied;
    // An encoding that did not pay counted what it read; the copy, the rest.
    if (progressBytes && consumed && copied > consumed) *progressBytes += copied - consumed;
  }
  // The digest comes from the bytes just read, while sha256 was given by the caller. If they
  // differ, the content would get a wrong name, so nothing is linked and the temporary file goes.
  if (digest != sha256) {
    *error = where + "changed while it was published (its SHA-256 is no longer " + sha256 + ")";
    return false;
  }
  // On disk before its name is: a crash leaves a temporary file, never a
  // short object under a content's name.
  const fs::path target = storeFolder / ObjectName(sha256, encoded);
  // link never replaces an existing file. EEXIST means the same content was placed meanwhile,
  // which is as good as placing it here.
  if (fsync(temporary.Fd()) != 0 || (link(temporary.Path().c_str(), target.c_str()) != 0 && errno != EEXIST)) {
    *error = where + "cannot place " + target.string() + " (" + std::strerror(errno) + ")";
    return false;
  }
  *object = {target.filename().string(), fs::file_size(target, ec), true};
  // The temporary name is removed on return, and the object keeps its final one.
  return true;
}

bool PutOnce(const fs::path& folder, const std::string& name, const std::string& bytes, std::string* error) {
  std::error_code ec;
  // Only the name is looked at: bytes already there are not compared with the new ones, so a name
  // must stand for one content.
  if (fs::exists(folder / name, ec)) return true;
  TemporaryObject temporary(folder, name);
  const fs::path target = folder / name;
  // The same order as in PutObject: written, flushed, then linked, so the final name never shows a
  // partial file.
  if (temporary.Fd() < 0 || !WriteAll(temporary.Fd(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) ||
      fsync(temporary.Fd()) != 0 || (link(temporary.Path().c_str(), target.c_str()) != 0 && errno != EEXIST)) {
    *error = "cannot place " + target.string() + " (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

// What liblzma needs to decode a block whose LZMA2 dictionary is
// `dictionary` bytes: as a decoder's memory limit, it refuses exactly the
// blocks that declare a larger one.
static uint64_t DecoderMemoryFor(uint64_t dictionary) {
  lzma_options_lzma options{};
  options.dict_size = static_cast<uint32_t>(dictionary);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  return lzma_raw_decoder_memusage(filters);
}

// Digests the decoded content into sha and md5. `why` must be empty on entry, since the result is
// whether it still is; CheckObject clears it.
static bool CheckEncoded(int fd, uint64_t size, StreamDigest& sha, StreamDigest& md5, std::string* why) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // The installer refuses a block whose dictionary is past the bound for
  // the object's size (install_names.h): so does the check.
  const uint64_t dictionary = names::ObjectDictionaryBound(size);
  if (lzma_stream_decoder(&stream, DecoderMemoryFor(dictionary), 0) != LZMA_OK) {
    *why = "the xz decoder does not start";
    return false;
  }
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> owner(&stream, lzma_end);
  std::vector<uint8_t> in(kChunk), out(kChunk);
  uint64_t decoded = 0;
  lzma_ret ret = LZMA_OK;
  bool atEnd = false;
  // Runs while the decoder wants more. The end of the stream, damage and a dictionary over the
  // limit each give another code and are told apart below.
  while (ret == LZMA_OK) {
    if (stream.avail_in == 0 && !atEnd) {
      size_t got = 0;
      if (!ReadSome(fd, &in, &got)) {
        *why = std::string("cannot read it: ") + std::strerror(errno);
        return false;
      }
      stream.next_in = in.data();
      stream.avail_in = got;
      // An empty read switches the decoder to LZMA_FINISH. A stream that was cut short then ends
      // with an error instead of asking for input for ever.
      atEnd = got == 0;
    }
    stream.next_out = out.data();
    stream.avail_out = out.size();
    ret = lzma_code(&stream, atEnd ? LZMA_FINISH : LZMA_RUN);
    const size_t produced = out.size() - stream.avail_out;
    decoded += produced;
    // Stops within one chunk of passing the size, so a small object that unfolds into a huge one
    // is not decoded to its end.
    if (decoded > size) {
      *why = "decodes to more than its " + std::to_string(size) + " bytes";
      return false;
    }
    sha.Update(out.data(), produced);
    md5.Update(out.data(), produced);
  }
  size_t trailing = 0;
  // The stream may end exactly where the buffer does, with more bytes still in the file; one more
  // read finds them.
  if (ret == LZMA_STREAM_END && stream.avail_in == 0 && !atEnd) ReadSome(fd, &in, &trailing);
  if (ret == LZMA_MEMLIMIT_ERROR) {
    *why = "declares a dictionary larger than the " + std::to_string(dictionary) + " bytes its size allows";
  } else if (ret != LZMA_STREAM_END) {
    *why = "is not a sound xz stream (" + std::to_string(ret) + ")";
  } else if (stream.avail_in > 0 || trailing > 0) {
    *why = "has bytes after its xz stream";
  } else if (decoded != size) {
    *why = "decodes to " + std::to_string(decoded) + " bytes, not " + std::to_string(size);
  }
  return why->empty();
}

bool CheckObject(const fs::path& path, uint64_t size, const std::string& sha256, const std::string& md5,
                 std::string* why) {
  why->clear();
  bool encoded = false;
  // The name decides whether the bytes are decoded or read as they are, so it is parsed before the
  // file is opened.
  if (!ParseObjectName(path.filename().string(), nullptr, &encoded)) {
    *why = "is not an object name";
    return false;
  }
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    *why = "is missing";
    return false;
  }
  StreamDigest sha(StreamDigest::Kind::kSha256), md(StreamDigest::Kind::kMd5);
  if (encoded) {
    if (!CheckEncoded(fd.Get(), size, sha, md, why)) return false;
  } else {
    std::vector<uint8_t> buffer(kChunk);
    uint64_t total = 0;
    size_t got = 0;
    // Reading stops at the first chunk that passes the expected size. For an expected 10 bytes, a
    // file of 5 MiB is given up after one read of at most 1 MiB, so the number in the message may
    // be below the file's length.
    while (ReadSome(fd.Get(), &buffer, &got) && got > 0 && total <= size) {
      sha.Update(buffer.data(), got);
      md.Update(buffer.data(), got);
      total += got;
    }
    if (total != size) {
      *why = "holds " + std::to_string(total) + " bytes, not " + std::to_string(size);
      return false;
    }
  }
  const std::string shaHex = sha.FinalHex(), md5Hex = md.FinalHex();
  // An empty md5 skips that comparison, for content whose index entry carries none, as "manifest"
  // does.
  if (shaHex != sha256)
    *why = "SHA-256 of its content differs from the index";
  else if (!md5.empty() && md5Hex != md5)
    *why = "MD5 of its content differs from the index";
  return why->empty();
}

// Orders digits as numbers without converting them: the shorter is the smaller, and equal lengths
// compare as text, so "999" comes before "1000". It assumes no leading zeros. A 14-digit legacy
// stamp therefore sorts after every 13-digit one.
bool StampBefore(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// A file that cannot be opened gives empty text, which NamedObjects treats as a failure.
static std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> ReleaseStamps(const fs::path& channelFolder) {
  // A set, because a release shows up once for its index and once for each of its volumes.
  std::set<std::string> stamps;
  const std::string suffix = names::kFileIndexSuffix, infix = names::kVolumeInfix;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(channelFolder, ec)) {
    const std::string name = entry.path().filename().string();
    // Names with a leading dot, such as the lock file, belong to no release.
    if (!entry.is_regular_file(ec) || name[0] == '.') continue;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      stamps.insert(name.substr(0, name.size() - suffix.size()));
    // A release that has volumes but no index is found by these alone.
    const size_t volume = name.find(infix);
    if (volume != std::string::npos && volume > 0) stamps.insert(name.substr(0, volume));
  }
  std::vector<std::string> ordered(stamps.begin(), stamps.end());
  // The set is in text order, where "1000" comes before "999"; callers need the oldest first by
  // number.
  std::sort(ordered.begin(), ordered.end(), StampBefore);
  return ordered;
}

// The objects and patches the kept releases' indexes name; false when one that is
// there cannot be read (or the live list's is missing).
static bool NamedObjects(const fs::path& channelFolder, const std::vector<std::string>& kept,
                         const std::string& liveIndex, std::set<std::string>* named,
                         std::set<std::string>* namedPatches, std::string* error) {
  std::error_code ec;
  for (const std::string& stamp : kept) {
    const fs::path indexPath = channelFolder / (stamp + names::kFileIndexSuffix);
    // A kept release without an index names nothing and is passed over. The live one is not: its
    // empty text fails below, or its objects would look unused and be removed.
    if (!fs::exists(indexPath, ec) && indexPath.filename() != liveIndex) continue;
    FileIndex index;
    const std::string text = ReadWhole(indexPath);
    // Indexes of releases published before the manifest was an object of
    // the store have no "manifest": they still name their objects.
    const Result read = text.empty() ? Result::Fail("missing or empty")
                                     : ParseFileIndex(text, index, IndexManifest::kOptional);
    // One unreadable index stops the whole prune, because the objects it names could not be told
    // from unused ones.
    if (!read) {
      *error = indexPath.string() + ": " + read.Describe() + "; nothing removed";
      return false;
    }
    for (const auto& [member, file] : index.files) {
      // Folders have no object, so there is no name to keep.
      if (!file.folder) named->insert(file.content.name);
      for (const StorePatch& patch : file.patches) namedPatches->insert(patch.name);
    }
    if (!index.manifest.name.empty()) named->insert(index.manifest.name);
  }
  return true;
}

// Keeps the newest `keep` releases and the live one, and removes the other releases' files and the
// objects and patches no kept index names. A dry run goes the same way and fills the same report
// without removing.
bool PruneChannel(const std::string& outFolder, const std::string& channel, int keep, bool dryRun,
                  PruneReport* report, std::string* error) {
  const fs::path channelFolder = fs::path(outFolder) / channel;
  const fs::path storeFolder = channelFolder / names::kStoreFolder;
  std::error_code ec;
  // Refused before keep is cast to an unsigned size and used to step back from the end of the
  // list.
  if (keep < 1) {
    *error = "--keep must be at least 1";
    return false;
  }
  if (!fs::is_directory(channelFolder, ec)) {
    *error = "no channel at " + channelFolder.string();
    return false;
  }
  // A dry run only reads and takes the shared lock. The lock is held until the return, so no build
  // holding it can add a release between collecting the names and removing the rest.
  std::unique_ptr<ChannelLock> lock = ChannelLock::Take(channelFolder, dryRun, error);
  if (!lock) return false;
  LiveChannel live;
  if (!ReadLiveChannel(channelFolder, &live, error)) return false;
  std::vector<std::string> stamps = ReleaseStamps(channelFolder);
  // The list is oldest first, so the kept ones are its tail: of 5 stamps with keep 2, the last
  // two. The size test keeps the start from falling before the list.
  std::vector<std::string> kept(stamps.size() > static_cast<size_t>(keep) ? stamps.end() - keep : stamps.begin(),
                                stamps.end());
  // The release the installers are sent to now stays whatever its stamp.
  if (live.hasList && std::find(kept.begin(), kept.end(), live.time) == kept.end()) kept.insert(kept.begin(), live.time);
  std::set<std::string> named, namedPatches;
  // Everything to keep is known before the first path is marked, so a failure here leaves the
  // channel untouched.
  if (!NamedObjects(channelFolder, kept, live.indexName, &named, &namedPatches, error)) return false;
  report->releasesKept = kept;
  // Listed first, removed after: a folder is not changed under its iterator.
  std::vector<fs::path> doomed;
  const std::string suffix = names::kFileIndexSuffix, infix = names::kVolumeInfix;
  for (const std::string& stamp : stamps) {
    if (std::find(kept.begin(), kept.end(), stamp) != kept.end()) continue;
    ++report->releasesRemoved;
    for (const auto& entry : fs::directory_iterator(channelFolder, ec)) {
      const std::string name = entry.path().filename().string();
      // The whole index name, or the stamp together with the infix, must match; a stamp alone
      // could also be the start of a longer one.
      if (name == stamp + suffix || name.rfind(stamp + infix, 0) == 0) doomed.push_back(entry.path());
    }
  }
  for (const auto& entry : fs::directory_iterator(storeFolder, ec)) {
    const std::string name = entry.path().filename().string();
    // Other names, such as temporary files, are not judged here; RemoveLeftovers deals with those.
    if (!ParseObjectName(name, nullptr, nullptr)) continue;
    // The full name counts, extension included: an index that names the ".xz" form does not keep a
    // raw object of the same content.
    if (named.count(name)) {
      ++report->objectsKept;
    } else {
      doomed.push_back(entry.path());
      ++report->objectsRemoved;
    }
  }
  // When the channel has no patch folder, the error code makes this an empty loop.
  for (const auto& entry : fs::directory_iterator(channelFolder / names::kPatchFolder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!ParsePatchName(name, nullptr, nullptr)) continue;
    if (namedPatches.count(name)) {
      ++report->patchesKept;
    } else {
      doomed.push_back(entry.path());
      ++report->patchesRemoved;
    }
  }
  // Folder listings come in no fixed order; sorting gives the same order of removal and the same
  // report each time.
  std::sort(doomed.begin(), doomed.end());
  for (const fs::path& path : doomed) {
    // Asked between files. Removals already made stay, and the report lists them.
    if (Interrupted()) {
      *error = "interrupted by signal " + std::to_string(Interrupted()) + " after " +
               std::to_string(report->removed.size()) + " of " + std::to_string(doomed.size()) + " removals";
      return false;
    }
    // Read before the removal, after which the size is gone. The path is also reported first, so
    // when a removal fails the last entry is the file it failed on.
    const uint64_t size = fs::file_size(path, ec);
    report->bytesRemoved += size;
    report->removed.push_back({path.string(), size});
    if (!dryRun && !fs::remove(path, ec)) {
      *error = "cannot remove " + path.string() + ": " + ec.message();
      return false;
    }
  }
  // RemoveLeftovers needs the lock for writing, which a dry run does not hold. Its paths are
  // reported with size 0 and add nothing to bytesRemoved.
  if (!dryRun) {
    std::vector<std::string> leftovers;
    RemoveLeftovers(channelFolder, &leftovers);
    for (const std::string& path : leftovers) report->removed.push_back({path, 0});
  }
  return true;
}

}  // namespace zir::publish
