// Writes decoded entries under the output folder with the wide file API.
//
// A file whose name is free is written under that name and deleted again
// when its CRC does not check out or the extraction stops. A file that
// replaces an existing one is written under a temporary name and renamed
// over it only after its CRC checked out, so an existing file is replaced
// whole or not at all.
#pragma once

#include <windows.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "Md5.h"
#include "archive_types.h"
#include "archiver_abi.h"
#include "command_line.h"
#include "handles.h"

namespace sevenzip32 {

// The caller's progress callback and the record it receives
// (archiver_abi.h: the engine reads them through the same header).
using ProgressProc = ArchiverProc;
constexpr UINT kProgressMessage = kArchiverProgressMessage;
constexpr UINT kStateBegin = kArchiverStateBegin;
constexpr UINT kStateInProcess = kArchiverStateInProcess;
constexpr UINT kStateEnd = kArchiverStateEnd;
constexpr size_t kProgressNameSize = kArchiverNameSize;
constexpr size_t kDigestSize = kArchiverDigestSize;
using ProgressRecord = ArchiverEndRecord;

class FileWriter : public EntrySink {
 public:
  // `digests`: each file's MD5 is computed as it is written and given in
  // its end notice.
  FileWriter(HWND owner, ProgressProc progress, OverwriteMode overwrite, bool digests = false);
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Resolves and creates the output folder; false when it cannot be made.
  bool SetRoot(const std::wstring& folder);

  int Directory(const ArchiveEntry& entry) override;
  int BeginFile(const ArchiveEntry& entry) override;
  int FileData(const uint8_t* data, size_t size) override;
  int EndFile(const ArchiveEntry& entry, bool intact) override;
  // Gives the folders their stored times and attributes (after their files,
  // which would otherwise change the times again).
  void Finish();

  size_t files() const { return files_; }
  size_t folders() const { return folders_; }
  uint64_t bytes() const { return bytes_; }
  // The entry the last failure concerned, in the system code page.
  const std::string& failedName() const { return failedName_; }
  // Entries not written because a component of their name is one Windows
  // would not write as given (a device such as "com1.txt", a trailing dot
  // or space), in the system code page. The others are written all the same.
  const std::vector<std::string>& refusedNames() const { return refusedNames_; }

 private:
  bool Refuses(const ArchiveEntry& entry);
  bool PathOf(const ArchiveEntry& entry, std::wstring* path) const;
  bool MakeFolders(const std::wstring& path, size_t from);
  bool OpenTemporary();
  std::wstring TemporaryFor(const std::wstring& path);
  void DropStaging();
  bool RenameIntoPlace();
  int Notify(UINT state);
  void DropTemporary();
  int Fail(const ArchiveEntry& entry, int error);

  HWND owner_;
  ProgressProc progress_;
  OverwriteMode overwrite_;
  bool digests_;
  CMd5 md5_;
  // The file is written under its final name (the name was free): nothing
  // to rename at its end.
  bool direct_ = false;
  std::wstring root_;  // full path, ends in a backslash
  zir::UniqueHandle file_;
  std::wstring temporary_;
  std::wstring final_;
  // A private folder of ours inside the output folder where each file is
  // written before it is renamed into place (empty when none could be made).
  std::wstring staging_;
  bool stagingTried_ = false;
  bool skipping_ = false;
  uint64_t written_ = 0;
  ProgressRecord record_ = {};
  struct FolderTimes {
    std::wstring path;
    ArchiveEntry entry;
  };
  std::vector<FolderTimes> folderTimes_;
  // Folders made or found to be folders during this extraction: a package of
  // thousands of files in the same few folders then asks the file system
  // about each folder once, not once per file.
  std::unordered_set<std::wstring> madeFolders_;
  size_t files_ = 0, folders_ = 0;
  uint64_t bytes_ = 0;
  std::string failedName_;
  std::vector<std::string> refusedNames_;
};

// UTF-16 to the system code page, and back.
std::string LocalOfWide(const std::wstring& text);
std::wstring WideOfLocal(const std::string& text);
std::wstring WideOfUtf16(const std::u16string& text);

}  // namespace sevenzip32
