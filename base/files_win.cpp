#include "files.h"

#include <windows.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "handles.h"
#include "install_names.h"
#include "text.h"

namespace zir {

// The side file lies in the target's own folder, so the rename stays on one volume: "D:\a.dll" is
// first written as "D:\a.dll.new".
constexpr char kReplacingSuffix[] = ".new";
// A carried library is compared with its image piece by piece.
constexpr size_t kCompareChunk = 65536;

static bool IsDriveRoot(const std::string& stripped);
static Result HoldIfSame(const std::string& path, std::string_view image, UniqueHandle& held);
static Result PlaceAndHold(const std::string& path, std::string_view image, UniqueHandle& held);

bool PathExists(const std::string& path) {
  return !path.empty() && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool FolderExists(const std::string& path) {
  if (path.empty()) return false;
  DWORD a = GetFileAttributesA(StripTrailingBackslash(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string ReadWholeFile(const std::string& path) {
  // Write sharing lets a file be read while another program still has it open for writing.
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::string();
  LARGE_INTEGER size{};
  // The limit keeps the size within what the single ReadFile below takes as a DWORD.
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > 0x7fffffff) return std::string();
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!bytes.empty() && (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr)))
    return std::string();
  // Cuts the text to what was really read, in case the file shrank after its size was taken.
  bytes.resize(got);
  return bytes;
}

Result WriteWholeFile(const std::string& path, std::string_view bytes) {
  // Share mode 0 keeps other openers out until the handle closes. CREATE_ALWAYS empties an
  // existing file at once, so a write that fails afterwards has already lost the old content;
  // WriteFileReplacing avoids that.
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Result::FailWithLastError("create file", path);
  DWORD written = 0;
  // Creating the file has already made it empty, so there is nothing left to write.
  if (bytes.empty()) return Result::Ok();
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
    return Result::FailWithLastError("write file", path);
  // WriteFile can succeed with fewer bytes than asked; that counts as a full disk.
  if (written != bytes.size()) return Result::Fail("write file", path).Win32(ERROR_DISK_FULL);
  return Result::Ok();
}

Result WriteFileWithRetry(const std::string& path, std::string_view bytes, const CancelSignal* closing) {
  Result last;
  for (int attempt = 0; attempt < names::kAttempts; ++attempt) {
    last = WriteWholeFile(path, bytes);
    if (last) return last;
    if (closing) {
      // A false Pause means the signal is set; the caller then gets the reason of the last failed
      // attempt.
      if (!closing->Pause(names::kRetryWaitMs)) break;
    } else {
      Sleep(names::kRetryWaitMs);
    }
  }
  return last;
}

static HANDLE OpenToFlush(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

Result FlushFileToDisk(const std::string& path) {
  UniqueHandle file(OpenToFlush(path));
  DWORD error = file.valid() ? ERROR_SUCCESS : GetLastError();
  // A read-only file (the archiver and the copies keep the attribute) opens
  // for writing only without it, for the moment of the flush.
  const DWORD attributes = error == ERROR_ACCESS_DENIED ? GetFileAttributesA(path.c_str()) : INVALID_FILE_ATTRIBUTES;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
      SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    file.reset(OpenToFlush(path));
    error = file.valid() ? ERROR_SUCCESS : GetLastError();
    SetFileAttributesA(path.c_str(), attributes);
  }
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Result::Ok();
  if (error != ERROR_SUCCESS) return Result::Fail("open to flush", path).Win32(error);
  if (!FlushFileBuffers(file.get())) return Result::FailWithLastError("flush", path);
  return Result::Ok();
}

Result WriteFileReplacing(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + kReplacingSuffix;
  Result written = WriteWholeFile(temporary, bytes);
  if (written) written = FlushFileToDisk(temporary);
  if (!written) {
    DeleteFileA(temporary.c_str());
    return written;
  }
  if (MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Result::Ok();
  Result moved = Result::FailWithLastError("replace file", path);
  DeleteFileA(temporary.c_str());
  return moved;
}

// GetFullPathNameW's reading of `path`; empty when it fails.
static std::wstring FullPathOf(const std::wstring& path) {
  // With no buffer the call returns the length including the closing zero, with a large enough one
  // the length without it: "D:\a\" gives 6, then 5. A second result of n or more means the path no
  // longer fitted.
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::wstring();
  std::wstring full(n, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (written == 0 || written >= n) return std::wstring();
  full.resize(written);
  return full;
}

// Checks twice: first the text by itself, then where Windows says the joined path leads. Both
// conversions are strict, so bytes that are not valid in the code page are refused instead of
// being replaced by other characters.
Result CheckContainedPath(const std::string& folder, std::string_view relative, bool allowTrailingBackslash,
                          unsigned codePage) {
  if (!IsContainedRelativePath(relative, allowTrailingBackslash, codePage))
    return Result::Fail("path from the server refused (not a plain relative name)", std::string(relative));
  std::u16string wideFolder, wideRelative;
  if (!LocalToWideStrict(EnsureTrailingBackslash(folder), codePage, wideFolder) ||
      !LocalToWideStrict(relative, codePage, wideRelative))
    return Result::Fail("path from the server refused (not text)", std::string(relative));
  // The base keeps its closing backslash, so "D:\tavrin2\x" does not count as below "D:\tavrin\".
  // For "a.txt" the joined path has 15 characters, and its first 10 must equal the base.
  const std::wstring base = FullPathOf(AsWide(wideFolder));
  const std::wstring joined = FullPathOf(AsWide(wideFolder + wideRelative));
  // Strictly below: longer than the folder and starting with it, in any case.
  const bool below = !base.empty() && base.back() == L'\\' && joined.size() > base.size() &&
                     CompareStringOrdinal(joined.c_str(), static_cast<int>(base.size()), base.c_str(),
                                          static_cast<int>(base.size()), TRUE) == CSTR_EQUAL;
  if (!below) return Result::Fail("path from the server refused (leads outside " + folder + ")", std::string(relative));
  return Result::Ok();
}

// Removes the link at `path` itself, never what it leads to: a folder link
// goes as a folder (RemoveDirectory removes a junction, not its target's
// content), a file link as a file.
static void RemoveLink(const std::string& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && RemoveDirectoryA(path.c_str())) return;
  // A symbolic link to a folder that is not a directory itself (Wine's
  // Unix links) goes as a file.
  DeleteFileA(path.c_str());
}

bool RemoveFolderTree(const std::string& folder) {
  std::string base = StripTrailingBackslash(folder);
  if (base.empty()) return false;
  // A link (junction, symbolic link) is removed itself, at the start as
  // below: what it leads to was never the tree's.
  const DWORD attributes = GetFileAttributesA(base.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    RemoveLink(base, attributes);
    return GetFileAttributesA(base.c_str()) == INVALID_FILE_ATTRIBUTES;
  }
  WIN32_FIND_DATAA fd{};
  {
    UniqueFind find(FindFirstFileA((base + "\\*").c_str(), &fd));
    if (find.valid()) {
      do {
        std::string name = fd.cFileName;
        if (name == "." || name == "..") continue;
        std::string child = base + "\\" + name;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
          SetFileAttributesA(child.c_str(), fd.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
          RemoveLink(child, fd.dwFileAttributes);
        else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          RemoveFolderTree(child);
        else
          DeleteFileA(child.c_str());
      } while (FindNextFileA(find.get(), &fd));
    }
  }
  RemoveDirectoryA(base.c_str());
  return !PathExists(base);
}

// "D:\" stripped is "D:", a drive root: always there.
static bool IsDriveRoot(const std::string& stripped) { return stripped.size() == 2 && stripped[1] == ':'; }

// Climbs by recursion until it meets an existing folder or a drive root, then creates one level on
// each return. For "D:\a\b\c.txt" with only "D:\a" present, it creates "D:\a\b".
bool EnsureFolderFor(const std::string& path) {
  if (path.empty()) return false;
  std::string stripped = StripTrailingBackslash(path);
  if (stripped.empty() || stripped.back() == '\\' || IsDriveRoot(stripped)) return true;
  bool namesFolder = path.back() == '\\' && FileExtension(path).empty();
  std::string folder = StripTrailingBackslash(namesFolder ? path : ParentFolder(path));
  if (folder.empty() || IsDriveRoot(folder)) return true;
  if (FolderExists(folder)) return true;
  if (!EnsureFolderFor(ParentFolder(folder))) return false;
  CreateDirectoryA(folder.c_str(), nullptr);
  return true;
}

std::string FileExtension(const std::string& path) {
  if (path.empty()) return std::string();
  return PathFindExtensionA(path.c_str());
}

std::string FileNameOf(const std::string& path) {
  if (path.empty()) return std::string();
  return PathFindFileNameA(path.c_str());
}

std::string RemoveExtension(const std::string& path) {
  if (path.empty()) return std::string();
  // PathRemoveExtensionA cuts the text in place, so it gets a writable copy with its own closing
  // zero.
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  PathRemoveExtensionA(copy.data());
  return copy.data();
}

// Opens `path` for reading with only read sharing and compares its bytes
// with `image`; ok (the handle in `held`) only when they are the same.
static Result HoldIfSame(const std::string& path, std::string_view image, UniqueHandle& held) {
  held.reset(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!held) return Result::FailWithLastError("open carried library", path);
  LARGE_INTEGER size{};
  // A different size settles the matter without reading any content.
  bool same = GetFileSizeEx(held.get(), &size) && static_cast<uint64_t>(size.QuadPart) == image.size();
  std::vector<char> piece(kCompareChunk);
  for (size_t at = 0; same && at < image.size();) {
    DWORD got = 0;
    // The last piece is usually shorter: an image of 70000 bytes is read as 65536 and then 4464.
    const DWORD want = static_cast<DWORD>(std::min(piece.size(), image.size() - at));
    same = ReadFile(held.get(), piece.data(), want, &got, nullptr) && got == want &&
           memcmp(piece.data(), image.data() + at, want) == 0;
    at += got;
  }
  if (same) return Result::Ok();
  // The handle has no delete sharing, so keeping it open would block the rename that is to replace
  // this file.
  held.reset();
  return Result::Fail("carried library differs from the carried image", path);
}

// Checked, written when it differs, checked again after each write that
// worked: the check that succeeds is the one whose handle stays open.
static Result PlaceAndHold(const std::string& path, std::string_view image, UniqueHandle& held) {
  // A file that already matches is held without any write. Otherwise up to three rounds of writing
  // and checking follow, with a wait before the second and third.
  Result outcome = HoldIfSame(path, image, held);
  for (int written = 0; !outcome && written < names::kAttempts; ++written) {
    if (written > 0) Sleep(names::kShortRetryWaitMs);
    const Result write = WriteFileReplacing(path, image);
    outcome = write ? HoldIfSame(path, image, held) : write;
  }
  return outcome;
}

Result PlaceCarriedLibrary(const std::string& path, std::string_view image, CarriedPolicy policy,
                           const SameAsImage& sameAsImage, UniqueHandle* held) {
  // Comes before the held and policy branches, so even an existing file does not make an empty
  // image succeed.
  if (image.empty()) return Result::Fail("carried library missing from the build", path);
  if (held) return PlaceAndHold(path, image, *held);
  if (PathExists(path)) {
    if (policy == CarriedPolicy::kKeepExisting) return Result::Ok();
    // Without a comparison function an existing file counts as different and is rewritten.
    if (sameAsImage && sameAsImage(path, image)) return Result::Ok();
  }
  Result last;
  for (int attempt = 1; attempt <= names::kAttempts; ++attempt) {
    last = WriteFileReplacing(path, image);
    if (last) return last;
    if (attempt < names::kAttempts) Sleep(names::kShortRetryWaitMs);
  }
  return last;
}

// A handle renamed over `to`: the handle names the file there afterwards.
static Result RenameThrough(HANDLE file, const std::string& from, const std::string& to) {
  const std::u16string wide = LocalToWide(to, kPathCodePage);
  const size_t nameBytes = wide.size() * sizeof(char16_t);
  std::vector<uint8_t> request(sizeof(FILE_RENAME_INFO) + nameBytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(request.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(rename->FileName, wide.data(), nameBytes);
  if (!SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(request.size())))
    return Result::FailWithLastError("move " + from + " to", to);
  return Result::Ok();
}

Result MoveFileOver(const std::string& from, const std::string& to) {
  UniqueHandle file(CreateFileA(from.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Result::FailWithLastError("open " + from + " to move it to", to);
  return RenameThrough(file.get(), from, to);
}

Result MoveFileHeld(const std::string& from, const std::string& to, UniqueHandle& held) {
  UniqueHandle file(CreateFileA(from.c_str(), DELETE | GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return Result::FailWithLastError("open " + from + " to move it to", to);
  if (Result moved = RenameThrough(file.get(), from, to); !moved) return moved;
  held = std::move(file);
  return Result::Ok();
}

}  // namespace zir
