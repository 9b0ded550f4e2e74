// The placement index over the file queries below and the digest service.
#include "engine/placement/placement_index.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "digest_service.h"
#include "files.h"
#include "formats/file_index.h"
#include "handles.h"
#include "text.h"

namespace zir {

constexpr char kHeader[] = "zir placed files 1";
constexpr char kEnd[] = "end\t";
constexpr size_t kMd5HexLength = 32;
// A row beyond its path and MD5: five numbers of at most 20 digits, six
// tabs and the line break; the seal line beyond "end\t": the MD5 and its
// line break.
constexpr size_t kRowFixedBound = 5 * 20 + 6 + 1;
constexpr size_t kSealBound = kMd5HexLength + 1;

static bool ParseNumber(const std::string& text, uint64_t& value);
static bool ParseRow(const std::string& line, std::string& key, FileFacts& facts, std::string& md5);
static bool IsLowerMd5(const std::string& text);
static bool ReadFactsById(HANDLE file, FileFacts& facts);
static bool ReadFactsByHandleInformation(HANDLE file, FileFacts& facts);
static bool ReadFactsFromNtdll(HANDLE file, const std::string& path, FileFacts& facts);
static bool ReadFactsOf(HANDLE file, const std::string& path, FileFacts& facts);

// GetFileInformationByHandle and the ID query of Windows 8 both carry the
// volume's serial number, which Wine answers through its mount manager:
// milliseconds a call, more than hashing a small file. The file's own facts
// come from two queries of ntdll's (times, size and attributes in one, the
// file's ID in the other), and the volume's serial number is read once per
// drive. The older calls remain where those queries answer nothing.
// The ID query's class and answer, as Windows 8 documents them (the build
// targets Windows 7, whose headers leave them out).
constexpr FILE_INFO_BY_HANDLE_CLASS kFileIdInfoClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct FileIdAnswer {
  ULONGLONG VolumeSerialNumber;
  struct {
    BYTE Identifier[16];
  } FileId;
};
// NtQueryInformationFile's classes and answers used here (ntifs.h).
constexpr ULONG kFileInternalInformation = 6;
constexpr ULONG kFileAllInformation = 18;
constexpr ULONG kFileNetworkOpenInformation = 34;
// The answer's fixed part was filled, the file's name did not fit.
constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);
// Room for the name the all-in-one answer ends with (a longer one only
// overflows it: the facts before it are filled all the same).
constexpr size_t kAllAnswerNameBytes = 2 * MAX_PATH;
struct InternalAnswer {
  LARGE_INTEGER IndexNumber;
};
struct NetworkOpenAnswer {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG FileAttributes;
};
struct AllAnswer {
  struct {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
  } Basic;
  struct {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
  } Standard;
  InternalAnswer Internal;
  ULONG EaSize;
  ACCESS_MASK AccessFlags;
  LARGE_INTEGER CurrentByteOffset;
  ULONG Mode;
  ULONG AlignmentRequirement;
  ULONG FileNameLength;
  WCHAR FileName[kAllAnswerNameBytes / sizeof(WCHAR)];
};
struct StatusBlock {
  union {
    LONG Status;
    void* Pointer;
  };
  ULONG_PTR Information;
};
using QueryInformationFile = LONG(WINAPI*)(HANDLE, StatusBlock*, void*, ULONG, ULONG);

static bool ReadFactsById(HANDLE file, FileFacts& facts) {
  FileIdAnswer id{};
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(file, kFileIdInfoClass, &id, sizeof id) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) || standard.Directory)
    return false;
  facts.size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  facts.writeTime = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
  facts.volume = id.VolumeSerialNumber;
  uint64_t halves[2];
  static_assert(sizeof halves == sizeof id.FileId.Identifier, "a 128-bit file ID");
  std::memcpy(halves, id.FileId.Identifier, sizeof halves);
  facts.fileId = halves[0];
  facts.fileIdHigh = halves[1];
  return true;
}

static bool ReadFactsByHandleInformation(HANDLE file, FileFacts& facts) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  facts.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  facts.writeTime = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                    info.ftLastWriteTime.dwLowDateTime;
  facts.volume = info.dwVolumeSerialNumber;
  facts.fileId = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  facts.fileIdHigh = 0;
  return true;
}

bool VolumeOfDrive(const std::string& path, uint64_t& volume) {
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return false;
  const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  static std::mutex lock;
  static std::map<char, uint64_t> known;
  std::lock_guard<std::mutex> guard(lock);
  const auto found = known.find(drive);
  if (found != known.end()) {
    volume = found->second;
    return true;
  }
  const std::string root = std::string(1, drive) + ":\\";
  UniqueHandle folder(CreateFileA(root.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid()) return false;
  FileIdAnswer id{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandleEx(folder.get(), kFileIdInfoClass, &id, sizeof id))
    volume = id.VolumeSerialNumber;
  else if (GetFileInformationByHandle(folder.get(), &info))
    volume = info.dwVolumeSerialNumber;
  else
    return false;
  known[drive] = volume;
  return true;
}

// One query answers times, size, attributes and the file's ID together
// (under Wine each query of a handle is a trip to the Wine server); the two
// narrower ones remain where it answers nothing.
static bool ReadFactsFromNtdll(HANDLE file, const std::string& path, FileFacts& facts) {
  static const auto query = reinterpret_cast<QueryInformationFile>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationFile")));
  uint64_t volume = 0;
  if (!query || !VolumeOfDrive(path, volume)) return false;
  StatusBlock status{};
  AllAnswer all{};
  const LONG answered = query(file, &status, &all, sizeof all, kFileAllInformation);
  if (answered >= 0 || answered == kStatusBufferOverflow) {
    if (all.Standard.Directory || (all.Basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    facts.size = static_cast<uint64_t>(all.Standard.EndOfFile.QuadPart);
    facts.writeTime = static_cast<uint64_t>(all.Basic.LastWriteTime.QuadPart);
    facts.volume = volume;
    facts.fileId = static_cast<uint64_t>(all.Internal.IndexNumber.QuadPart);
    facts.fileIdHigh = 0;
    return true;
  }
  NetworkOpenAnswer open{};
  InternalAnswer internal{};
  if (query(file, &status, &open, sizeof open, kFileNetworkOpenInformation) < 0 ||
      (open.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      query(file, &status, &internal, sizeof internal, kFileInternalInformation) < 0)
    return false;
  facts.size = static_cast<uint64_t>(open.EndOfFile.QuadPart);
  facts.writeTime = static_cast<uint64_t>(open.LastWriteTime.QuadPart);
  facts.volume = volume;
  facts.fileId = static_cast<uint64_t>(internal.IndexNumber.QuadPart);
  facts.fileIdHigh = 0;
  return true;
}

bool ReadFileFacts(const std::string& path, FileFacts& facts) {
  // Attributes only: a file held open by a running program still answers.
  UniqueHandle file(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  return ReadFactsOf(file.get(), path, facts);
}

static bool ReadFactsOf(HANDLE file, const std::string& path, FileFacts& facts) {
  return ReadFactsFromNtdll(file, path, facts) || ReadFactsById(file, facts) ||
         ReadFactsByHandleInformation(file, facts);
}

bool ReadOpenFileFacts(void* file, const std::string& path, FileFacts& facts) {
  return file && ReadFactsOf(file, path, facts);
}

PlacementIndex::PlacementIndex(const DigestService* digests, std::string root)
    : digests_(digests), root_(std::move(root)) {}

static bool ParseNumber(const std::string& text, uint64_t& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 20) return false;
  char* end = nullptr;
  value = std::strtoull(text.c_str(), &end, 10);
  return end && *end == '\0';
}

static bool IsLowerMd5(const std::string& text) { return IsLowerHex(text, kMd5HexLength); }

// md5 \t size \t write time \t volume \t file ID (low, high) \t path
static bool ParseRow(const std::string& line, std::string& key, FileFacts& facts, std::string& md5) {
  constexpr int kFields = 7;
  std::string fields[kFields];
  size_t start = 0;
  for (int k = 0; k < kFields - 1; ++k) {
    const size_t tab = line.find('\t', start);
    if (tab == std::string::npos) return false;
    fields[k] = line.substr(start, tab - start);
    start = tab + 1;
  }
  fields[kFields - 1] = line.substr(start);
  if (!IsLowerMd5(fields[0]) || !ParseNumber(fields[1], facts.size) || !ParseNumber(fields[2], facts.writeTime) ||
      !ParseNumber(fields[3], facts.volume) || !ParseNumber(fields[4], facts.fileId) ||
      !ParseNumber(fields[5], facts.fileIdHigh) || fields[6].empty())
    return false;
  md5 = fields[0];
  key = fields[6];
  return true;
}

bool PlacementIndex::Load(const std::string& path) {
  known_.clear();
  if (!digests_) return false;
  const std::string text = ReadWholeFile(path);
  // The closing line seals everything before it.
  const size_t endLine = text.rfind(kEnd);
  if (endLine == std::string::npos || text.empty() || text.back() != '\n') return false;
  const std::string body = text.substr(0, endLine);
  const std::string seal = text.substr(endLine + sizeof kEnd - 1, text.size() - 1 - (endLine + sizeof kEnd - 1));
  if (seal != LowerAscii(digests_->Md5OfBytes(body))) return false;
  std::map<std::string, Row> rows;
  size_t start = 0;
  bool header = true;
  while (start < body.size()) {
    const size_t newline = body.find('\n', start);
    if (newline == std::string::npos) return false;
    const std::string line = body.substr(start, newline - start);
    start = newline + 1;
    if (header) {
      if (line != kHeader) return false;
      header = false;
      continue;
    }
    std::string key;
    Row row;
    if (!ParseRow(line, key, row.facts, row.md5)) return false;
    rows[key] = row;
  }
  if (header) return false;
  known_ = std::move(rows);
  return true;
}

std::string PlacementIndex::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Sized once for every row and the seal that Save adds: the text of ten
  // thousand rows is over a megabyte, and a string that grows by doubling
  // holds two copies of it at each step.
  size_t bound = sizeof kHeader + sizeof kEnd + kSealBound;
  for (const auto& [key, row] : seen_) bound += key.size() + row.md5.size() + kRowFixedBound;
  std::string text;
  text.reserve(bound);
  text += kHeader;
  text += '\n';
  for (const auto& [key, row] : seen_) {
    text += row.md5;
    for (uint64_t number : {row.facts.size, row.facts.writeTime, row.facts.volume, row.facts.fileId,
                            row.facts.fileIdHigh}) {
      text += '\t';
      text += std::to_string(number);
    }
    text += '\t';
    text += key;
    text += '\n';
  }
  return text;
}

bool PlacementIndex::Save(const std::string& path) const {
  if (!digests_) return false;
  std::string text = Text();
  const std::string seal = LowerAscii(digests_->Md5OfBytes(text));
  if (seal.empty()) return false;
  text += kEnd;
  text += seal;
  text += '\n';
  return WriteFileReplacing(path, text).ok();
}

// Rows are kept for files below the installation, by their path inside it;
// a name with a line break or tab in it could not be read back.
bool PlacementIndex::KeyOf(const std::string& path, std::string& key) const {
  if (root_.empty() || path.size() <= root_.size() || path.compare(0, root_.size(), root_) != 0) return false;
  key = path.substr(root_.size());
  return key.find_first_of("\t\r\n") == std::string::npos;
}

std::string PlacementIndex::Md5Of(const std::string& path, const FileFacts* known) {
  if (!digests_) return std::string();
  // Without the listing's facts the file is opened once, for its facts and
  // (when its row does not vouch for it) its content: readers may share it,
  // writers may not, as when it is hashed by path. A file a writer holds
  // still answers for its attributes alone, and its row may vouch for it.
  UniqueHandle file;
  if (!known)
    file.reset(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  return Md5Through(path, known, file.valid() ? file.get() : nullptr);
}

std::string PlacementIndex::Md5OfOpened(const std::string& path, void* file) {
  if (!digests_ || !file) return std::string();
  return Md5Through(path, nullptr, file);
}

// `file`: the file opened for reading, or null (its facts and content are
// then read by path).
std::string PlacementIndex::Md5Through(const std::string& path, const FileFacts* known, void* file) {
  std::string key;
  FileFacts facts;
  if (known) facts = *known;
  // The facts are read before the content: a change after this point gives
  // the file new facts, so the next run hashes it again.
  const bool indexed =
      KeyOf(path, key) && (known || (file ? ReadFactsOf(file, path, facts) : ReadFileFacts(path, facts)));
  if (indexed) {
    const auto row = known_.find(key);
    if (row != known_.end() && row->second.facts == facts) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_[key] = row->second;
      return row->second.md5;
    }
  }
  const std::string md5 = LowerAscii(file ? digests_->Md5OfOpenFile(file) : digests_->Md5OfFile(path));
  std::lock_guard<std::mutex> lock(mutex_);
  ++hashed_;
  if (indexed && IsLowerMd5(md5)) seen_[key] = Row{facts, md5};
  return md5;
}

std::string PlacementIndex::VouchedMd5(const std::string& path) const {
  std::string key;
  FileFacts facts;
  if (!KeyOf(path, key) || !ReadFileFacts(path, facts)) return std::string();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto row = seen_.find(key);
    if (row != seen_.end()) return row->second.facts == facts ? row->second.md5 : std::string();
  }
  const auto row = known_.find(key);
  return row != known_.end() && row->second.facts == facts ? row->second.md5 : std::string();
}

void PlacementIndex::Forget(const std::string& path) {
  std::string key;
  if (!KeyOf(path, key)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  seen_.erase(key);
}

void PlacementIndex::Placed(const std::string& path, const std::string& md5) {
  std::string key;
  if (!KeyOf(path, key) || !IsLowerMd5(md5)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto row = seen_.find(key);
    if (row != seen_.end() && row->second.moved && row->second.md5 == md5) return;
  }
  FileFacts facts;
  if (!ReadFileFacts(path, facts)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  seen_[key] = Row{facts, md5};
}

void PlacementIndex::Moved(const std::string& path, const std::string& md5, const FileFacts& facts) {
  std::string key;
  if (!KeyOf(path, key) || !IsLowerMd5(md5)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  seen_[key] = Row{facts, md5, true};
}

}  // namespace zir
