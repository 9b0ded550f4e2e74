/*
 * Parses a 7z catalogue with the LZMA SDK's C code and then streams the decoded files to an
 * EntrySink. Open connects the ByteSource to the SDK through SeekStream and a look-ahead buffer,
 * copies the parsed records into ArchiveEntry values and notes which files lie in which folder. A
 * folder in this sense is a block of data compressed together, not a directory. Extract works from
 * those lists, so Open must come first and the ByteSource must live until Extract is done.
 * DecodeFolder passes the unpacked bytes to a FileSplitter, which cuts them up by the entries'
 * sizes and checks the stored CRCs.
 */
#include "archive_reader.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "7z.h"
#include "7zCrc.h"

namespace sevenzip32 {
namespace {

// The catalogue parser reads through a small look-ahead window.
constexpr size_t kLookBuffer = size_t(1) << 16;

// `vt` must stay the first member: the SDK hands the callbacks a pointer to it, and they cast that
// to the whole SeekStream.
struct SeekStream {
  ISeekInStream vt;
  ByteSource* source;
  uint64_t position;
};

SRes SeekStreamRead(ISeekInStreamPtr p, void* buffer, size_t* size);
SRes SeekStreamSeek(ISeekInStreamPtr p, Int64* position, ESzSeek origin);
void EnsureCrcTable();
int ErrorOfOpen(SRes res);
bool OnlyDotsAndSpaces(const std::u16string& part);
std::u16string NameOf(const CSzArEx& db, uint32_t index);

// Cuts one folder's unpacked bytes into its files.
class FileSplitter : public FolderOutput {
 public:
  // The splitter keeps references, so both vectors and the sink must outlive it. `files` holds
  // entry indices in the order in which their bytes lie in the folder.
  FileSplitter(const std::vector<ArchiveEntry>& entries, const std::vector<uint32_t>& files, EntrySink& sink)
      : entries_(entries), files_(files), sink_(sink) {}

  // The chunks need not line up with the files. With files of 3 and 5 bytes, one call with 8 bytes
  // delivers 3, closes the first file and opens the second for the other 5. A call may also end
  // inside a file; the next one goes on from `left_`.
  int Write(const uint8_t* data, size_t size) override {
    while (size > 0) {
      if (!open_) {
        // Files of size 0 have no bytes that would start them, so they are delivered here, ahead
        // of the next file that has some.
        int error = EndEmptyFiles();
        if (error != kOk) return error;
        if (next_ >= files_.size()) return kErrorData;  // more bytes than files
        const ArchiveEntry& entry = entries_[files_[next_]];
        error = sink_.BeginFile(entry);
        if (error != kOk) return error;
        // Set once BeginFile has succeeded, so Abort sends no EndFile for a file the sink refused.
        open_ = true;
        left_ = entry.size;
        crc_ = CRC_INIT_VAL;
      }
      // The minimum is taken in 64 bits, because an entry can be larger than a 32-bit size_t can
      // hold.
      size_t n = static_cast<size_t>(std::min<uint64_t>(size, left_));
      crc_ = CrcUpdate(crc_, data, n);
      int error = sink_.FileData(data, n);
      if (error != kOk) return error;
      data += n;
      size -= n;
      left_ -= n;
      if (left_ == 0) {
        error = Close();
        if (error != kOk) return error;
      }
    }
    return kOk;
  }

  // After the folder decoded: only empty files may be left.
  int Finish() {
    // The folder gave fewer bytes than the sizes of its files add up to.
    if (open_) return kErrorData;
    int error = EndEmptyFiles();
    if (error != kOk) return error;
    return next_ == files_.size() ? kOk : kErrorData;
  }

  // After a failure: the file being written is dropped.
  void Abort() {
    if (open_) sink_.EndFile(entries_[files_[next_]], false);
    open_ = false;
  }

 private:
  int Close() {
    const ArchiveEntry& entry = entries_[files_[next_]];
    bool intact = !entry.hasCrc || CRC_GET_DIGEST(crc_) == entry.crc;
    // The state moves on before EndFile runs: if that call fails, Abort finds nothing open and
    // does not end the same file twice. A CRC mismatch outranks the sink's own answer.
    open_ = false;
    ++next_;
    int error = sink_.EndFile(entry, intact);
    if (!intact) return kErrorCrc;
    return error;
  }
  int EndEmptyFiles() {
    while (next_ < files_.size() && entries_[files_[next_]].size == 0) {
      int error = sink_.BeginFile(entries_[files_[next_]]);
      if (error != kOk) return error;
      open_ = true;
      // The CRC of no bytes is 0, so an empty file stored with another value fails in Close.
      crc_ = CRC_INIT_VAL;
      error = Close();
      if (error != kOk) return error;
    }
    return kOk;
  }

  const std::vector<ArchiveEntry>& entries_;
  const std::vector<uint32_t>& files_;
  EntrySink& sink_;
  size_t next_ = 0;
  bool open_ = false;
  uint64_t left_ = 0;
  uint32_t crc_ = CRC_INIT_VAL;
};

SRes SeekStreamRead(ISeekInStreamPtr p, void* buffer, size_t* size) {
  auto* self = const_cast<SeekStream*>(reinterpret_cast<const SeekStream*>(p));
  size_t got = 0;
  bool ok = self->source->ReadAt(self->position, buffer, *size, &got);
  self->position += got;
  *size = got;
  // A short read at the end of the source still counts as success; the smaller `*size` tells the
  // SDK about it.
  return ok ? SZ_OK : SZ_ERROR_READ;
}

SRes SeekStreamSeek(ISeekInStreamPtr p, Int64* position, ESzSeek origin) {
  auto* self = const_cast<SeekStream*>(reinterpret_cast<const SeekStream*>(p));
  Int64 base = 0;
  if (origin == SZ_SEEK_CUR) base = static_cast<Int64>(self->position);
  else if (origin == SZ_SEEK_END) base = static_cast<Int64>(self->source->Size());
  // `position` brings the offset in and takes the absolute position out: in a source of 100 bytes,
  // -10 from the end gives 90.
  Int64 target = base + *position;
  if (target < 0) return SZ_ERROR_PARAM;
  self->position = static_cast<uint64_t>(target);
  *position = target;
  return SZ_OK;
}

void EnsureCrcTable() {
  // The SDK's CRC table is global, so readers opened on several threads must not build it at the
  // same time.
  static std::once_flag once;
  std::call_once(once, [] { CrcGenerateTable(); });
}

int ErrorOfOpen(SRes res) {
  switch (res) {
    case SZ_OK: return kOk;
    case SZ_ERROR_MEM: return kErrorMemory;
    case SZ_ERROR_UNSUPPORTED: return kErrorUnsupported;
    case SZ_ERROR_INPUT_EOF: return kErrorTruncated;
    case SZ_ERROR_READ: return kErrorRead;
    case SZ_ERROR_CRC: return kErrorCrc;
    default: return kErrorNotArchive;
  }
}

bool OnlyDotsAndSpaces(const std::u16string& part) {
  return std::all_of(part.begin(), part.end(), [](char16_t c) { return c == u'.' || c == u' '; });
}

std::u16string NameOf(const CSzArEx& db, uint32_t index) {
  // Without a buffer the SDK answers the length in UTF-16 units, final zero included; the loop
  // below leaves that zero out.
  size_t length = SzArEx_GetFileNameUtf16(&db, index, nullptr);
  std::vector<UInt16> buffer(length + 1, 0);
  SzArEx_GetFileNameUtf16(&db, index, buffer.data());
  std::u16string name;
  for (size_t i = 0; i < length && buffer[i] != 0; ++i) name.push_back(static_cast<char16_t>(buffer[i]));
  return name;
}

}  // namespace

struct ArchiveReader::Catalogue {
  CSzArEx db;
  LimitedAlloc alloc;
  LimitedAlloc allocTemp;
  SeekStream seek;
  CLookToRead2 look;
  bool opened = false;
  std::vector<std::vector<uint32_t>> filesOfFolder;

  // The memory of `db` came from `alloc`, so it is released here, while that member still exists.
  ~Catalogue() {
    if (opened) SzArEx_Free(&db, &alloc.vt);
    std::free(look.buf);
  }
};

const char* ArchiveErrorText(int code) {
  switch (code) {
    case kOk: return "ok";
    case kErrorCommandLine: return "command line not understood";
    case kErrorCannotOpen: return "cannot open the archive";
    case kErrorNotArchive: return "not a 7z archive or its header is damaged";
    case kErrorUnsupported: return "unsupported compression method";
    case kErrorData: return "data error";
    case kErrorCrc: return "CRC error";
    case kErrorTruncated: return "unexpected end of archive (truncated or missing volume)";
    case kErrorUnsafeName: return "unsafe entry name";
    case kErrorWrite: return "cannot write the output";
    case kErrorAborted: return "stopped by the caller";
    case kErrorMemory: return "not enough memory";
    case kErrorRead: return "read error";
    default: return "error";
  }
}

bool SplitEntryName(const std::u16string& name, std::vector<std::u16string>* parts) {
  parts->clear();
  if (name.empty() || name[0] == u'/' || name[0] == u'\\') return false;
  // Collected aside, so that `parts` stays empty when a later component is refused.
  std::vector<std::u16string> found;
  std::u16string part;
  // The extra turn past the end acts as a closing "/" that flushes the last component. "a//./b"
  // gives "a" and "b", while "a/../b" is refused.
  for (size_t i = 0; i <= name.size(); ++i) {
    char16_t c = i < name.size() ? name[i] : u'/';
    if (c == u'/' || c == u'\\') {
      if (part.empty() || part == u".") {
        part.clear();
        continue;
      }
      if (OnlyDotsAndSpaces(part)) return false;
      found.push_back(part);
      part.clear();
      continue;
    }
    // A colon is a drive ("C:") or an alternate data stream ("a:b").
    if (c == u':' || c < 0x20) return false;
    part.push_back(c);
  }
  if (found.empty()) return false;
  *parts = std::move(found);
  return true;
}

// Both are defined here because unique_ptr needs the complete Catalogue to delete it.
ArchiveReader::ArchiveReader() = default;
ArchiveReader::~ArchiveReader() = default;

int ArchiveReader::Open(ByteSource& source, const DecodeLimits& limits) {
  EnsureCrcTable();
  catalogue_ = std::make_unique<Catalogue>();
  entries_.clear();
  badName_.clear();
  source_ = &source;
  limits_ = limits;
  Catalogue& c = *catalogue_;
  InitLimitedAlloc(&c.alloc, limits.maxAllocation);
  InitLimitedAlloc(&c.allocTemp, limits.maxAllocation);
  c.seek = SeekStream{{SeekStreamRead, SeekStreamSeek}, &source, 0};
  LookToRead2_CreateVTable(&c.look, False);
  c.look.buf = static_cast<Byte*>(std::malloc(kLookBuffer));
  if (!c.look.buf) return kErrorMemory;
  c.look.bufSize = kLookBuffer;
  c.look.realStream = &c.seek.vt;
  LookToRead2_INIT(&c.look)
  SzArEx_Init(&c.db);
  SRes res = SzArEx_Open(&c.db, &c.look.vt, &c.alloc.vt, &c.allocTemp.vt);
  // Set before the result is looked at, so the destructor also calls SzArEx_Free after a failed
  // open.
  c.opened = true;
  if (res != SZ_OK) return ErrorOfOpen(res);

  const CSzArEx& db = c.db;
  c.filesOfFolder.assign(db.db.NumFolders, {});
  entries_.resize(db.NumFiles);
  for (uint32_t i = 0; i < db.NumFiles; ++i) {
    ArchiveEntry& e = entries_[i];
    e.name = NameOf(db, i);
    if (!SplitEntryName(e.name, &e.parts)) {
      badName_ = e.name;
      return kErrorUnsafeName;
    }
    e.isDir = SzArEx_IsDir(&db, i);
    uint32_t folder = db.FileToFolder[i];
    e.hasStream = !e.isDir && folder != static_cast<uint32_t>(-1);
    e.size = SzArEx_GetFileSize(&db, i);
    if (e.hasStream) {
      // Checked before the number serves as an index, here and in Extract.
      if (folder >= db.db.NumFolders) return kErrorNotArchive;
      // Indices are added in ascending order, which is also the order of the files' bytes in the
      // folder; FileSplitter relies on that.
      c.filesOfFolder[folder].push_back(i);
    } else if (e.size != 0) {
      // Without a stream there are no bytes to fill the stated size.
      return kErrorNotArchive;
    }
    e.hasCrc = SzBitWithVals_Check(&db.CRCs, i);
    if (e.hasCrc) e.crc = db.CRCs.Vals[i];
    e.hasAttrib = SzBitWithVals_Check(&db.Attribs, i);
    if (e.hasAttrib) e.attrib = db.Attribs.Vals[i];
    e.hasMTime = SzBitWithVals_Check(&db.MTime, i);
    if (e.hasMTime) e.mtime = (uint64_t(db.MTime.Vals[i].High) << 32) | db.MTime.Vals[i].Low;
    e.hasCTime = SzBitWithVals_Check(&db.CTime, i);
    if (e.hasCTime) e.ctime = (uint64_t(db.CTime.Vals[i].High) << 32) | db.CTime.Vals[i].Low;
  }
  return kOk;
}

int ArchiveReader::Extract(EntrySink& sink) {
  if (!catalogue_ || !catalogue_->opened) return kErrorNotArchive;
  Catalogue& c = *catalogue_;
  for (const ArchiveEntry& e : entries_) {
    if (!e.isDir) continue;
    int error = sink.Directory(e);
    if (error != kOk) return error;
  }
  std::vector<bool> decoded(c.filesOfFolder.size(), false);
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    const ArchiveEntry& e = entries_[i];
    if (e.isDir) continue;
    if (!e.hasStream) {
      int error = sink.BeginFile(e);
      if (error == kOk) error = sink.EndFile(e, true);
      if (error != kOk) return error;
      continue;
    }
    uint32_t folder = c.db.FileToFolder[i];
    // One decode delivers the files of a folder together. If entries 0 and 2 share a folder and
    // entry 1 is an empty file, the sink gets 0, 2, 1.
    if (decoded[folder]) continue;
    decoded[folder] = true;
    FileSplitter splitter(entries_, c.filesOfFolder[folder], sink);
    int error = DecodeFolder(c.db, folder, *source_, limits_, splitter);
    // Decoding can succeed and still yield too few bytes for the listed files, which Finish
    // reports as a data error.
    if (error == kOk) error = splitter.Finish();
    if (error != kOk) {
      splitter.Abort();
      return error;
    }
  }
  return kOk;
}

}  // namespace sevenzip32
