// Archive extraction: puts the carried archiver library 7-zip32.dll beside
// the program, and runs every extraction (the package and the nested
// archives) through its `SevenZip` command-line call.
//
// Texts are byte strings in the system code page (GBK); the library parses
// its command line in that code page too.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace zir {

// The library's progress callback type: (window, message, state, pointer to
// the extraction record). Answering 0 asks the library to stop.
using ArchiverProc = BOOL(WINAPI*)(HWND window, UINT message, UINT state, void* info);

// The start of the record the library hands to the callback: the 32-bit size
// of the file being extracted and the bytes of it written so far.
struct ArchiverProgressInfo {
  uint32_t fileSize;
  uint32_t writtenSize;
};

// Callback state while a file is being extracted.
constexpr UINT kArchiverStateInProcess = 1;

// Output buffer of one `SevenZip` call, filled with spaces before the call.
constexpr uint32_t kArchiverOutputSize = 10240;

// The switches of every extraction: show nothing, answer yes, overwrite all.
inline constexpr const char kArchiverSwitches[] = "-hide -y -aoa";

// Percentage last computed by ExtractProgress; never reset.
extern std::atomic<int32_t> lastPercent;

// Writes the carried library to State().ownFolder + "7-zip32.dll" unless the
// file there has the same MD5 (3 attempts, 1000 ms apart), then loads it by
// that full path and binds its functions by name. Failures are silent: the
// extraction calls then answer false.
void DeployArchiver();

// Runs `SevenZip` with: x "archive" [switches] [-o"outFolder"]. The archive
// path, the switches and the output folder are trimmed of spaces; an empty
// archive path answers false without calling the library. `outputText`, when
// given, receives the library's report. True when the library answered 0.
bool ExtractArchive(HWND owner, const std::string& archivePath, const std::string& outFolder = "",
                    const std::string& switches = "", std::string* outputText = nullptr,
                    ArchiverProc callback = nullptr);

// Progress callback for the package: while a file is being extracted, moves
// the page's bar to that file's percentage when it exceeds the last one
// shown. A notice with a file size of 0 reports nothing. Always answers 1.
BOOL WINAPI ExtractProgress(HWND window, UINT message, UINT state, void* info);

// The three library functions, as bound by DeployArchiver. Tests may put
// their own in place to watch the calls.
struct ArchiverFunctions {
  BOOL(WINAPI* setOwnerWindowEx)(HWND owner, ArchiverProc callback) = nullptr;
  int(WINAPI* sevenZip)(HWND owner, const char* commandLine, char* output, DWORD outputSize) = nullptr;
  BOOL(WINAPI* killOwnerWindowEx)(HWND owner) = nullptr;
};
ArchiverFunctions& BoundArchiver();

}  // namespace zir
