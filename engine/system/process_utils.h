// Process utilities of the installation engine: starting, finding and ending
// programs (the installer replaces programs that may be running and removes
// folders whose programs must stop first). The file and path helpers they
// once shared this unit with live in base/ (files.h, text.h).
//
// Texts are byte strings in the system code page (GBK on the café servers).
// Nothing here reports an error beyond its result.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "text.h"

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

// The program path (folder and file name) of every matching process, in
// snapshot order; one path once.
std::vector<std::string> MatchingPrograms(const std::string& name, const std::string& folder,
                                          uint32_t sparedId = 0, const std::string& sparedNames = std::string());

// Ends every matching process (at most maxCount when above 0). Returns the
// result of the last termination attempted; false when nothing matched.
bool TerminateProcesses(const std::string& name, const std::string& folder,
                        int maxCount = 0, uint32_t sparedId = 0,
                        const std::string& sparedNames = std::string());

// Ends one process with exit code 0. A negative id gives false.
bool TerminateProcessById(int32_t processId);

}  // namespace zir
