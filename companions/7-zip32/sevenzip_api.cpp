// The exported calling surface of our 7-zip32.dll: the `SevenZip` command
// call and the owner-window registration that carries a progress callback.
// The library never shows a window: every extraction behaves as if "-hide"
// and "-y" were given.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "archive_reader.h"
#include "command_line.h"
#include "file_writer.h"
#include "volume_set.h"

using namespace sevenzip32;

namespace {

// Version reported by SevenZipGetVersion (major * 100 + minor).
constexpr WORD kLibraryVersion = 2601;
// The host reads a stopped call by the interface's code.
static_assert(kErrorAborted == kArchiverStopped);
// The memory that the blocks decoded ahead of the writing by the threads
// beside the extracting one may hold together (each block given room for
// all of it, given back piece by piece as it is written; their dictionaries
// take at most a quarter more). Two of zir-publish's 96 MiB blocks fit, one
// of 7-Zip's own 128 MiB ones; never more than a quarter of the physical
// memory free when the extraction starts, so a machine short of memory
// decodes on fewer threads rather than paging.
constexpr size_t kDecodeBudget = size_t(192) << 20;
constexpr unsigned kFreeMemoryShare = 4;

// What an owner window registered: its progress callback, whether the end
// notices carry each file's MD5, and the wait for volumes still on their way.
struct OwnerSettings {
  ProgressProc callback = nullptr;
  bool digests = false;
  VolumeWait wait;
};

std::mutex& OwnersLock();
std::map<HWND, OwnerSettings>& Owners();
OwnerSettings SettingsOf(HWND owner);
DecodeLimits LimitsOfThisMachine();
int Extract(HWND owner, const std::string& line, std::string* report);
void CopyReport(const std::string& report, char* output, DWORD outputSize);

std::mutex& OwnersLock() {
  static std::mutex lock;
  return lock;
}

std::map<HWND, OwnerSettings>& Owners() {
  static std::map<HWND, OwnerSettings> owners;
  return owners;
}

OwnerSettings SettingsOf(HWND owner) {
  std::lock_guard<std::mutex> guard(OwnersLock());
  auto it = Owners().find(owner);
  return it == Owners().end() ? OwnerSettings() : it->second;
}

// As many decoding threads as processors this process may run on (its
// affinity: a machine's count is more when the process is held to a few):
// how many of them run is for the decoder to say, by how far the arrived
// input runs ahead of it.
DecodeLimits LimitsOfThisMachine() {
  DecodeLimits limits;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  unsigned processors = info.dwNumberOfProcessors;
  DWORD_PTR mask = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &mask, &system) && mask != 0) {
    unsigned allowed = 0;
    for (; mask != 0; mask &= mask - 1) ++allowed;
    processors = std::min(processors, allowed);
  }
  limits.threads = std::max<unsigned>(1, processors);
  MEMORYSTATUSEX memory = {};
  memory.dwLength = sizeof memory;
  limits.helperMemory = kDecodeBudget;
  if (GlobalMemoryStatusEx(&memory))
    limits.helperMemory =
        static_cast<size_t>(std::min<DWORDLONG>(kDecodeBudget, memory.ullAvailPhys / kFreeMemoryShare));
  return limits;
}

int Extract(HWND owner, const std::string& line, std::string* report) {
  ExtractCommand command;
  std::string problem;
  if (!ParseCommandLine(line, &command, &problem)) {
    *report = "ERROR: " + problem + "\r\n";
    return kErrorCommandLine;
  }
  *report = "Extracting archive: " + command.archive + "\r\n";
  const OwnerSettings settings = SettingsOf(owner);
  VolumeSet volumes;
  if (!volumes.Open(WideOfLocal(command.archive), settings.wait)) {
    *report += "ERROR: cannot open the archive\r\n";
    return kErrorCannotOpen;
  }
  DecodeLimits limits = LimitsOfThisMachine();
  DecodeReport decoding;
  limits.report = &decoding;
  ArchiveReader reader;
  int error = reader.Open(volumes, limits);
  // A read that failed because the caller said stop is the caller's stop,
  // not a damaged archive.
  if (error != kOk && volumes.stopped()) error = kErrorAborted;
  if (error == kOk) {
    FileWriter writer(owner, settings.callback, command.overwrite, settings.digests);
    if (!writer.SetRoot(WideOfLocal(command.outFolder))) {
      *report += "ERROR: cannot create the output folder " + command.outFolder + "\r\n";
      return kErrorWrite;
    }
    error = reader.Extract(writer);
    if (error != kOk && volumes.stopped()) error = kErrorAborted;
    writer.Finish();
    // Every refused entry is named; the call fails, the rest is written.
    for (const std::string& name : writer.refusedNames())
      *report += std::string("ERROR: ") + ArchiveErrorText(kErrorUnsafeName) + ": " + name + "\r\n";
    if (error == kOk && !writer.refusedNames().empty()) return kErrorUnsafeName;
    if (error == kOk) {
      *report += "Everything is Ok\r\nFolders: " + std::to_string(writer.folders()) +
                 "\r\nFiles: " + std::to_string(writer.files()) + "\r\nSize: " + std::to_string(writer.bytes()) +
                 "\r\nDecoding threads: " + std::to_string(decoding.mostThreads) + " at most, " +
                 std::to_string(decoding.helped) + " blocks decoded ahead, " + std::to_string(decoding.mostHeld >> 20) +
                 " MiB held\r\n";
      return kOk;
    }
    *report += std::string("ERROR: ") + ArchiveErrorText(error);
    if (!writer.failedName().empty()) *report += ": " + writer.failedName();
  } else {
    *report += std::string("ERROR: ") + ArchiveErrorText(error);
    if (error == kErrorUnsafeName) *report += ": " + LocalOfWide(WideOfUtf16(reader.badName()));
  }
  if (!volumes.gap().empty()) *report += "\r\nmissing volume: " + LocalOfWide(volumes.gap());
  *report += "\r\n";
  return error;
}

void CopyReport(const std::string& report, char* output, DWORD outputSize) {
  if (!output || outputSize == 0) return;
  size_t n = std::min<size_t>(report.size(), outputSize - 1);
  std::memcpy(output, report.data(), n);
  output[n] = '\0';
}

}  // namespace

extern "C" {

__declspec(dllexport) WORD WINAPI SevenZipGetVersion() { return kLibraryVersion; }

// Extracts as the command line says; 0 on success, an error code otherwise.
// The report goes into `output`, cut to fit and always NUL-terminated.
__declspec(dllexport) int WINAPI SevenZip(HWND owner, LPCSTR commandLine, LPSTR output, DWORD outputSize) {
  std::string report;
  int result = commandLine ? Extract(owner, commandLine, &report) : kErrorCommandLine;
  if (!commandLine) report = "ERROR: no command line\r\n";
  CopyReport(report, output, outputSize);
  return result;
}

// Registers `owner` with its progress callback (null: none) for the calls
// made with that window.
__declspec(dllexport) BOOL WINAPI SevenZipSetOwnerWindowEx(HWND owner, ProgressProc callback) {
  std::lock_guard<std::mutex> guard(OwnersLock());
  Owners()[owner] = OwnerSettings{callback, false, VolumeWait()};
  return TRUE;
}

// Ours, not the common archivers': for the calls made with `owner` (after
// SevenZipSetOwnerWindowEx gave it a callback), the end notice of every file
// carries the MD5 of the bytes written, after the two names (ProgressRecord),
// so a caller that checks the files against a list need not read them back.
__declspec(dllexport) BOOL WINAPI SevenZipSetDigestReport(HWND owner, BOOL report) {
  std::lock_guard<std::mutex> guard(OwnersLock());
  auto it = Owners().find(owner);
  if (it == Owners().end()) return FALSE;
  it->second.digests = report != FALSE;
  return TRUE;
}

// Ours, not the common archivers': for the calls made with `owner` (after
// SevenZipSetOwnerWindowEx), the volume set is one the caller is still
// fetching. `callback` is asked, with `user`, for the size of every volume
// up front (kVolumeSize, until it answers FALSE: the set ends there), and
// before the first read from each volume (kVolumeReady), which it answers
// once that volume is complete, or FALSE to stop: the call then fails with
// kErrorAborted and leaves no half-written file. It may be called from
// several decoding threads at once. A null callback: the volumes present
// are the set, as without this call.
__declspec(dllexport) BOOL WINAPI SevenZipSetVolumeWait(HWND owner, VolumeWaitProc callback, void* user) {
  std::lock_guard<std::mutex> guard(OwnersLock());
  auto it = Owners().find(owner);
  if (it == Owners().end()) return FALSE;
  it->second.wait = VolumeWait{callback, user};
  return TRUE;
}

__declspec(dllexport) BOOL WINAPI SevenZipKillOwnerWindowEx(HWND owner) {
  std::lock_guard<std::mutex> guard(OwnersLock());
  return Owners().erase(owner) ? TRUE : FALSE;
}

}  // extern "C"
