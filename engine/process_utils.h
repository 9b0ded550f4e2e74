// Process and path utilities of the installation engine: starting, finding
// and ending programs (the installer replaces programs that may be running and
// removes folders whose programs must stop first), and the small path and file
// helpers that file placement relies on.
//
// Texts are byte strings in the system code page (GBK on the café servers).
// Nothing here reports an error beyond its result.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zir {

// Starts a program. An empty program path or command line is passed to the
// system as null; a non-empty working folder loses its trailing backslash.
// `startupInfo` is copied (its size field forced); its show-window field is
// always `showState`. When `processInfo` is given the caller owns both handles
// in it; otherwise they are closed here. Returns the new process id, or -1.
int32_t StartProcess(const std::string& program = std::string(),
                     const std::string& commandLine = std::string(),
                     int showState = SW_SHOWNORMAL, bool inheritHandles = false,
                     const std::string& workingFolder = std::string(),
                     const STARTUPINFOA* startupInfo = nullptr,
                     PROCESS_INFORMATION* processInfo = nullptr);

// The process filter shared by FindProcess and TerminateProcesses:
//  - name: program file name, matched whole and without regard to letter case;
//  - folder: the program's folder must start with it (compared lower-cased,
//    with exactly one trailing backslash, so "D:\tavrin" never matches a
//    sibling "D:\tavrin2\");
//  - sparedId: this process never matches (0 spares nothing that can run);
//  - sparedNames: comma-separated whole program names that never match.
// With both name and folder empty nothing matches.

// Id of the first matching process in snapshot order; -1 when none.
int32_t FindProcess(const std::string& name, const std::string& folder,
                    uint32_t sparedId = 0, const std::string& sparedNames = std::string());

// Ends every matching process (at most maxCount when above 0). Returns the
// result of the last termination attempted; false when nothing matched.
bool TerminateProcesses(const std::string& name, const std::string& folder,
                        int maxCount = 0, uint32_t sparedId = 0,
                        const std::string& sparedNames = std::string());

// Ends one process with exit code 0. A negative id gives false.
bool TerminateProcessById(int32_t processId);

// Makes sure the folder that `path` names (a path ending in a backslash and
// without extension) or the folder holding the file `path` names exists,
// creating missing folders from the top down. Empty path: false.
bool EnsureFolderFor(const std::string& path);

// The extension with its dot ("" when none), the last path component, and the
// path without its extension. Each gives empty text for an empty path.
std::string FileExtension(const std::string& path);
std::string FileNameOf(const std::string& path);
std::string RemoveExtension(const std::string& path);

// Writes `bytes` as the whole content of `path` (created or replaced), up to
// three attempts: an antivirus scanner or the platform's own web server often
// holds a just-written file for a moment.
bool WriteFileWithRetry(const std::string& path, std::string_view bytes);

// True for a relative path that stays below the folder it is joined to:
// not empty, no drive letter or colon, no leading backslash or slash, no "."
// or ".." component, no empty component (except one trailing backslash when
// `allowTrailingBackslash`). Paths from the download server pass through
// this before anything is written, so a hostile list cannot reach outside.
bool IsContainedRelativePath(std::string_view path, bool allowTrailingBackslash = false);

// Small file helpers over the ANSI calls, shared by the engine's units.
bool PathExists(const std::string& path);
bool FolderExists(const std::string& path);
// Whole file as bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// One attempt; true when every byte was written.
bool WriteWholeFile(const std::string& path, std::string_view bytes);
// Removes a folder with everything in it; true when it is gone afterwards.
bool RemoveFolderTree(const std::string& folder);

}  // namespace zir
