// Folder listings over GetFileInformationByHandleEx (FileIdBothDirectoryInfo).
#include "engine/placement/folder_listing.h"

#include <windows.h>

#include <vector>

#include "files.h"
#include "handles.h"
#include "text.h"

namespace zir {

// One enumeration call fills this much (several hundred names).
constexpr DWORD kListingBufferBytes = 64 * 1024;

static std::u16string UpperName(const std::u16string& name);
static bool SplitLast(const std::string& path, std::string& parent, std::string& name);

static std::u16string UpperName(const std::u16string& name) {
  std::u16string upper = name;
  if (!upper.empty())
    CharUpperBuffW(reinterpret_cast<wchar_t*>(&upper[0]), static_cast<DWORD>(upper.size()));
  return upper;
}

// "D:\a\b\" or "D:\a\b" -> "D:\a\" and "b"; false for a drive's root.
static bool SplitLast(const std::string& path, std::string& parent, std::string& name) {
  const std::string stripped = StripTrailingBackslash(path);
  const size_t slash = stripped.rfind('\\');
  if (slash == std::string::npos || slash + 1 >= stripped.size()) return false;
  parent = stripped.substr(0, slash + 1);
  name = stripped.substr(slash + 1);
  return true;
}

bool FolderListing::Read(const std::string& folder) {
  entries_.clear();
  uint64_t volume = 0;
  if (!VolumeOfDrive(folder, volume)) return false;
  UniqueHandle handle(CreateFileA(folder.c_str(), FILE_LIST_DIRECTORY,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return false;
  // 8-byte aligned: the records hold 64-bit fields.
  std::vector<uint64_t> buffer(kListingBufferBytes / sizeof(uint64_t));
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(handle.get(), kind, buffer.data(), kListingBufferBytes))
      return GetLastError() == ERROR_NO_MORE_FILES;
    kind = FileIdBothDirectoryInfo;
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());
    for (size_t offset = 0;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
      const std::u16string name(reinterpret_cast<const char16_t*>(info->FileName),
                                info->FileNameLength / sizeof(char16_t));
      if (name != u"." && name != u"..") {
        Entry entry;
        entry.folder = (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entry.facts.size = static_cast<uint64_t>(info->EndOfFile.QuadPart);
        entry.facts.writeTime = static_cast<uint64_t>(info->LastWriteTime.QuadPart);
        entry.facts.volume = volume;
        entry.facts.fileId = static_cast<uint64_t>(info->FileId.QuadPart);
        entry.facts.fileIdHigh = 0;
        entries_[UpperName(name)] = entry;
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }
}

const FolderListing::Entry* FolderListing::Find(const std::string& name) const {
  const auto found = entries_.find(UpperName(LocalToWide(name, kPathCodePage)));
  return found == entries_.end() ? nullptr : &found->second;
}

FolderListings::Kind FolderListings::Look(const std::string& path, FileFacts* facts) {
  std::string parent, name;
  if (!SplitLast(path, parent, name)) return PathExists(path) ? Kind::kFolder : Kind::kMissing;
  const Folder& folder = FolderOf(parent);
  if (folder.missing) return Kind::kMissing;
  if (!folder.listing) {
    if (FolderExists(path)) return Kind::kFolder;
    return PathExists(path) ? Kind::kFile : Kind::kMissing;
  }
  const FolderListing::Entry* entry = folder.listing->Find(name);
  if (!entry) return Kind::kMissing;
  if (entry->folder) return Kind::kFolder;
  if (facts) *facts = entry->facts;
  return Kind::kFile;
}

const FolderListings::Folder& FolderListings::FolderOf(const std::string& folder) {
  const std::string key = LowerAscii(folder);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto known = folders_.find(key);
    if (known != folders_.end()) return known->second;
  }
  // Not in its parent's listing: missing, without asking. A parent that
  // could not be listed says nothing either way.
  Folder seen;
  std::string parent, name;
  if (SplitLast(folder, parent, name)) {
    const Folder& above = FolderOf(parent);
    if (above.missing) {
      seen.missing = true;
    } else if (above.listing) {
      const FolderListing::Entry* entry = above.listing->Find(name);
      seen.missing = !entry || !entry->folder;
    }
  }
  if (!seen.missing) {
    auto listing = std::make_unique<FolderListing>();
    if (listing->Read(folder))
      seen.listing = std::move(listing);
    else
      seen.missing = !FolderExists(folder);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (seen.listing) ++listed_;
  // Another thread may have listed it meanwhile; the first answer stays.
  return folders_.emplace(key, std::move(seen)).first->second;
}

void FolderListings::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  folders_.clear();
}

size_t FolderListings::Listed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listed_;
}

}  // namespace zir
