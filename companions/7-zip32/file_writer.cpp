#include "file_writer.h"

#include <algorithm>
#include <cstring>

#include "name_rules.h"

namespace sevenzip32 {
namespace {

// Progress is reported at least this often inside a large file.
constexpr size_t kProgressStep = size_t(1) << 20;
// Suffix of a file being written; it is renamed away once complete.
constexpr wchar_t kTemporarySuffix[] = L".7zpart";
// The private folder that holds the file being written, and that file.
// Wine looks up a name that does not exist yet by reading the whole folder
// (it matches names without regard to case), so a temporary beside its final
// name made every file cost a scan of a folder growing with each file; in a
// folder of its own the temporary costs nothing of the kind.
constexpr wchar_t kStagingPrefix[] = L"~7zpart-";
constexpr wchar_t kStagedName[] = L"entry.7zpart";
constexpr int kStagingAttempts = 16;
// Attributes we restore: read-only, hidden, system, archive.
constexpr DWORD kRestoredAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

bool StartsWithFolder(const std::wstring& path, const std::wstring& folder);
FILETIME FileTimeOf(uint64_t ticks);
LARGE_INTEGER TimeValueOf(bool present, uint64_t ticks);
void CopyName(char* target, const std::string& name);

bool StartsWithFolder(const std::wstring& path, const std::wstring& folder) {
  if (path.size() <= folder.size()) return false;
  return CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                              static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

FILETIME FileTimeOf(uint64_t ticks) {
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return t;
}

// In a FILE_BASIC_INFO, zero leaves that time as it is.
LARGE_INTEGER TimeValueOf(bool present, uint64_t ticks) {
  LARGE_INTEGER value;
  value.QuadPart = present ? static_cast<LONGLONG>(ticks) : 0;
  return value;
}

void CopyName(char* target, const std::string& name) {
  size_t n = std::min(name.size(), kProgressNameSize - 1);
  std::memcpy(target, name.data(), n);
  target[n] = 0;
}

}  // namespace

std::string LocalOfWide(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring WideOfLocal(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::wstring WideOfUtf16(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

FileWriter::FileWriter(HWND owner, ProgressProc progress, OverwriteMode overwrite, bool digests)
    : owner_(owner), progress_(progress), overwrite_(overwrite), digests_(digests && progress) {}

FileWriter::~FileWriter() {
  DropTemporary();
  DropStaging();
}

bool FileWriter::SetRoot(const std::wstring& folder) {
  std::wstring name = folder.empty() ? L"." : folder;
  DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(name.c_str(), n, &full[0], nullptr);
  if (n == 0 || n >= full.size()) return false;
  full.resize(n);
  if (full.back() != L'\\') full.push_back(L'\\');
  root_ = full;
  // Create the chain after the drive or share part ("C:\", "\\server\share\").
  size_t from = root_.find(L'\\', 0);
  if (root_.compare(0, 2, L"\\\\") == 0) {
    from = root_.find(L'\\', 2);
    if (from != std::wstring::npos) from = root_.find(L'\\', from + 1);
  }
  if (from == std::wstring::npos) return false;
  if (!MakeFolders(root_, from + 1)) return false;
  DWORD attributes = GetFileAttributesW(root_.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Checked before the name reaches any file call: opening "aux\\x.txt" or
// "com1.txt" opens the port, which may wait forever for the other end.
bool FileWriter::Refuses(const ArchiveEntry& entry) {
  for (const std::u16string& part : entry.parts) {
    if (!zir::IsWritableName(part)) {
      refusedNames_.push_back(LocalOfWide(WideOfUtf16(entry.name)));
      return true;
    }
  }
  return false;
}

bool FileWriter::PathOf(const ArchiveEntry& entry, std::wstring* path) const {
  std::wstring p = root_;
  for (size_t i = 0; i < entry.parts.size(); ++i) {
    if (i) p.push_back(L'\\');
    p += WideOfUtf16(entry.parts[i]);
  }
  // The reader refused every name that could climb out; this second check
  // holds however Windows would normalise what is left.
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(p.c_str(), n, &full[0], nullptr);
  if (n == 0 || n >= full.size()) return false;
  full.resize(n);
  if (!StartsWithFolder(full, root_)) return false;
  *path = full;
  return true;
}

// Creates every folder of `path` from character `from` on; a trailing part
// without a backslash is not a folder.
bool FileWriter::MakeFolders(const std::wstring& path, size_t from) {
  const size_t last = path.rfind(L'\\');
  if (last == std::wstring::npos || last < from) return true;
  if (madeFolders_.count(path.substr(0, last))) return true;
  for (size_t i = path.find(L'\\', from); i != std::wstring::npos; i = path.find(L'\\', i + 1)) {
    std::wstring folder = path.substr(0, i);
    if (madeFolders_.count(folder)) continue;
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
      DWORD attributes = GetFileAttributesW(folder.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    }
    madeFolders_.insert(std::move(folder));
  }
  return true;
}

// The staging folder is made on the first file; a name taken already (an
// entry of the archive, a leftover) is never used: CreateDirectoryW makes it
// new or fails. Without one, the temporary lies beside its final name.
std::wstring FileWriter::TemporaryFor(const std::wstring& path) {
  if (!stagingTried_) {
    stagingTried_ = true;
    const DWORD seed = GetCurrentProcessId() ^ GetTickCount();
    for (int attempt = 0; attempt < kStagingAttempts && staging_.empty(); ++attempt) {
      std::wstring folder = root_ + kStagingPrefix + std::to_wstring(seed + attempt);
      if (CreateDirectoryW(folder.c_str(), nullptr)) staging_ = folder + L"\\";
    }
  }
  return staging_.empty() ? path + kTemporarySuffix : staging_ + kStagedName;
}

void FileWriter::DropStaging() {
  if (staging_.empty()) return;
  RemoveDirectoryW(staging_.c_str());
  staging_.clear();
}

// The handle may rename and delete the file, so it is moved into place
// through itself: one call instead of opening the file again by name.
bool FileWriter::OpenTemporary() {
  const DWORD access = GENERIC_WRITE | DELETE;
  file_.reset(CreateFileW(temporary_.c_str(), access, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file_ && GetLastError() == ERROR_ACCESS_DENIED) {
    // A read-only leftover of an earlier run.
    SetFileAttributesW(temporary_.c_str(), FILE_ATTRIBUTE_NORMAL);
    file_.reset(CreateFileW(temporary_.c_str(), access, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  return file_.valid();
}

bool FileWriter::RenameIntoPlace() {
  const size_t nameBytes = final_.size() * sizeof(wchar_t);
  std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + nameBytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(rename->FileName, final_.c_str(), nameBytes);
  const DWORD size = static_cast<DWORD>(buffer.size());
  if (SetFileInformationByHandle(file_.get(), FileRenameInfo, rename, size)) return true;
  // -aoa replaces read-only files too; a folder under the name is refused.
  const DWORD existing = GetFileAttributesW(final_.c_str());
  if (existing == INVALID_FILE_ATTRIBUTES || (existing & FILE_ATTRIBUTE_DIRECTORY)) return false;
  SetFileAttributesW(final_.c_str(), FILE_ATTRIBUTE_NORMAL);
  return SetFileInformationByHandle(file_.get(), FileRenameInfo, rename, size) != FALSE;
}

int FileWriter::Notify(UINT state) {
  if (!progress_) return kOk;
  record_.writtenSize = static_cast<DWORD>(written_);
  return progress_(owner_, kProgressMessage, state, &record_) ? kOk : kErrorAborted;
}

void FileWriter::DropTemporary() {
  file_.reset();
  if (!temporary_.empty()) DeleteFileW(temporary_.c_str());
  temporary_.clear();
}

int FileWriter::Fail(const ArchiveEntry& entry, int error) {
  failedName_ = LocalOfWide(WideOfUtf16(entry.name));
  DropTemporary();
  return error;
}

int FileWriter::Directory(const ArchiveEntry& entry) {
  if (Refuses(entry)) return kOk;
  std::wstring path;
  if (!PathOf(entry, &path)) return Fail(entry, kErrorUnsafeName);
  if (!MakeFolders(path + L"\\", root_.size())) return Fail(entry, kErrorWrite);
  folderTimes_.push_back(FolderTimes{path, entry});
  ++folders_;
  return kOk;
}

int FileWriter::BeginFile(const ArchiveEntry& entry) {
  DropTemporary();
  skipping_ = false;
  written_ = 0;
  if (Refuses(entry)) {
    skipping_ = true;  // its bytes are decoded (they may share a block) and dropped
    return kOk;
  }
  if (!PathOf(entry, &final_)) return Fail(entry, kErrorUnsafeName);
  if (!MakeFolders(final_, root_.size())) return Fail(entry, kErrorWrite);
  // Only -aos needs to know what is there; with -aoa the rename replaces a
  // file and refuses a folder, which fails the entry as before.
  if (overwrite_ == OverwriteMode::kSkip) {
    DWORD existing = GetFileAttributesW(final_.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES) {
      if (existing & FILE_ATTRIBUTE_DIRECTORY) return Fail(entry, kErrorWrite);
      skipping_ = true;
      return kOk;
    }
  }
  // A free name is written directly: no rename at the end, and none of the
  // look-ups a rename costs. A name taken already (-aoa replaces it) gets the
  // temporary, so the old file stays whole until the new one is.
  direct_ = false;
  file_.reset(CreateFileW(final_.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (file_) {
    direct_ = true;
    temporary_ = final_;
  } else {
    temporary_ = TemporaryFor(final_);
    if (!OpenTemporary()) {
      temporary_.clear();
      return Fail(entry, kErrorWrite);
    }
  }
  if (digests_) Md5_Init(&md5_);
  if (!progress_) return kOk;
  record_.fileSize = static_cast<DWORD>(entry.size);
  CopyName(record_.sourceName, LocalOfWide(WideOfUtf16(entry.name)));
  CopyName(record_.destinationName, LocalOfWide(final_));
  int error = Notify(kStateBegin);
  return error == kOk ? kOk : Fail(entry, error);
}

int FileWriter::FileData(const uint8_t* data, size_t size) {
  if (skipping_) return kOk;
  while (size > 0) {
    DWORD piece = static_cast<DWORD>(std::min(size, kProgressStep));
    DWORD done = 0;
    if (!WriteFile(file_.get(), data, piece, &done, nullptr) || done != piece) {
      DropTemporary();
      return kErrorWrite;
    }
    if (digests_) Md5_Update(&md5_, data, piece);
    data += piece;
    size -= piece;
    written_ += piece;
    if (Notify(kStateInProcess) != kOk) {
      DropTemporary();
      return kErrorAborted;
    }
  }
  return kOk;
}

int FileWriter::EndFile(const ArchiveEntry& entry, bool intact) {
  if (skipping_) {
    skipping_ = false;
    return kOk;
  }
  if (!intact) return Fail(entry, kErrorCrc);
  if (!file_) return Fail(entry, kErrorWrite);
  if (!direct_ && !RenameIntoPlace()) return Fail(entry, kErrorWrite);
  temporary_.clear();
  if (digests_) Md5_Final(&md5_, record_.md5);
  // Times and attributes in one call on the handle, after the rename, as
  // the last change the file sees.
  FILE_BASIC_INFO basic = {};
  basic.CreationTime = TimeValueOf(entry.hasCTime, entry.ctime);
  basic.LastWriteTime = TimeValueOf(entry.hasMTime, entry.mtime);
  if (entry.hasAttrib) {
    DWORD attributes = entry.attrib & kRestoredAttributes;
    basic.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  }
  if (entry.hasMTime || entry.hasCTime || entry.hasAttrib)
    SetFileInformationByHandle(file_.get(), FileBasicInfo, &basic, sizeof basic);
  file_.reset();
  ++files_;
  bytes_ += entry.size;
  int error = Notify(kStateEnd);
  return error == kOk ? kOk : Fail(entry, error);
}

void FileWriter::Finish() {
  DropTemporary();
  DropStaging();
  for (const FolderTimes& f : folderTimes_) {
    const ArchiveEntry& e = f.entry;
    if (e.hasMTime || e.hasCTime) {
      zir::UniqueHandle folder(CreateFileW(f.path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      if (folder) {
        FILETIME created = FileTimeOf(e.ctime), modified = FileTimeOf(e.mtime);
        SetFileTime(folder.get(), e.hasCTime ? &created : nullptr, nullptr, e.hasMTime ? &modified : nullptr);
      }
    }
    if (e.hasAttrib) {
      DWORD attributes = e.attrib & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
      if (attributes) SetFileAttributesW(f.path.c_str(), attributes | FILE_ATTRIBUTE_DIRECTORY);
    }
  }
}

}  // namespace sevenzip32
