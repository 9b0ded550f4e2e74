// File and folder helpers over the ANSI calls (texts in the system code
// page, GBK on the café servers), shared by the shell and the engine.
#pragma once
#ifdef _WIN32

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cancel.h"
#include "handles.h"
#include "result.h"
#include "text.h"

namespace zir {

bool PathExists(const std::string& path);
bool FolderExists(const std::string& path);

// Whole file as bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// Writes `bytes` as the whole content of `path` (created or replaced), one
// attempt. The reason names the path and the Win32 error.
Result WriteWholeFile(const std::string& path, std::string_view bytes);
// The same, up to three attempts three seconds apart: an antivirus scanner
// or the platform's own web server often holds a just-written file for a
// moment.
// A set `closing` signal ends the pauses (and the attempts) at once.
Result WriteFileWithRetry(const std::string& path, std::string_view bytes, const CancelSignal* closing = nullptr);
// Writes beside `path`, flushes it to disk and renames it over `path` in one
// step, so neither a kill nor a power cut leaves a truncated (or, on NTFS,
// zero-filled) file under the name.
Result WriteFileReplacing(const std::string& path, std::string_view bytes);
// The file's data on disk (FlushFileBuffers through a handle of its own). A
// file that is not there is ok: nothing of it can be lost.
Result FlushFileToDisk(const std::string& path);
// Renames the file `from` over `to` (replacing a file there) through its own
// handle: one open and one call (MoveFileEx under Wine also opens the
// destination and queries the source). Both on the same volume.
Result MoveFileOver(const std::string& from, const std::string& to);
// The same through a handle that is also open for writing and reading its
// attributes, handed to `held` once the file is moved: its facts are read
// and its data flushed through it, without opening the file again. Only a
// link itself is moved (never what it leads to). A file that does not open
// for writing (read-only, on Windows) stays where it is.
Result MoveFileHeld(const std::string& from, const std::string& to, UniqueHandle& held);

// A path from the download server (in the ANSI code page, or `codePage`)
// joined to `folder`: ok when it is a contained relative path
// (IsContainedRelativePath: no device, stream, dot step or trailing dot) and
// Windows' own reading of the joined path (GetFullPathNameW) still lies
// below `folder`. The reason names the refused path.
Result CheckContainedPath(const std::string& folder, std::string_view relative, bool allowTrailingBackslash = false,
                          unsigned codePage = kPathCodePage);

// Removes a folder with everything in it; true when it is gone afterwards.
bool RemoveFolderTree(const std::string& folder);

// Makes sure the folder that `path` names (a path ending in a backslash and
// without extension) or the folder holding the file `path` names exists,
// creating missing folders from the top down. Empty path: false.
bool EnsureFolderFor(const std::string& path);

// The extension with its dot ("" when none), the last path component, and the
// path without its extension. Each gives empty text for an empty path.
std::string FileExtension(const std::string& path);
std::string FileNameOf(const std::string& path);
std::string RemoveExtension(const std::string& path);

// How a carried library beside the program is kept up to date.
enum class CarriedPolicy {
  kReplaceWhenDifferent,  // rewrite unless the file already holds the image
  kKeepExisting,          // write only when the file is missing
};
// Whether the file at a path already holds an image (by digest, say).
using SameAsImage = std::function<bool(const std::string& path, std::string_view image)>;

// Puts a library the installer carries in its image at `path`: up to three
// attempts a second apart (a virus scanner or a half-closed earlier run can
// hold the file), each writing beside the file and renaming over it. An
// empty image is never written (a build without the library carries
// nothing). Ok when the file now holds what the policy wants.
//
// With `held`, what is loaded next is what was checked: the file is opened
// without write or delete sharing and its bytes compared with the image
// through that handle (sameAsImage and a kKeepExisting policy are not
// asked: the file always ends up holding the image); a file that differs is
// written afresh and checked again. On success `held` keeps the file open,
// so nobody can change, replace or rename it until the caller has loaded
// it and closes the handle. A file that cannot be replaced (in use,
// read-only, a folder of that name) fails after the attempts.
Result PlaceCarriedLibrary(const std::string& path, std::string_view image, CarriedPolicy policy,
                           const SameAsImage& sameAsImage, UniqueHandle* held = nullptr);

}  // namespace zir

#endif  // _WIN32
