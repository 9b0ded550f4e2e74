// Archive extraction: puts the carried archiver library 7-zip32.dll beside
// the program, and runs every extraction (the package and the nested
// archives) through its `SevenZip` command-line call.
//
// Texts are byte strings in the system code page (GBK); the library parses
// its command line in that code page too.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "companions/7-zip32/archiver_abi.h"
#include "engine/install/install_context.h"
#include "result.h"

namespace zir {

// What one extraction wrote, by full path (as the library names it), with
// the MD5 of each file's bytes as they were written: a check against a list
// of MD5 values then needs no second read of the file.
//
// Spread: every file written straight into `folder` (but `keep`) is moved,
// as soon as it is complete, into one of a few hundred sub-folders of
// folder + kSpreadFolder, chosen by its name. A new name costs Wine a read
// of the whole folder it goes into (it matches names without regard to
// case); a package of ten thousand files in one folder then costs seconds a
// file, while the sub-folders stay small.
//
// The extracting thread adds; other threads may ask at the same time (the
// placement of a run places files while the package is still extracting).
class WrittenFiles {
 public:
  // Called on the extracting thread for each file once it is complete, with
  // the path the library named and its MD5. True: the caller takes the file
  // where it was written (to place it soon), and it is not spread.
  using CompletionHook = std::function<bool(const std::string& path, const std::string& md5)>;

  void SpreadFrom(const std::string& folder, const std::string& keep);
  // Set before the extraction begins; empty: nobody is told.
  void OnComplete(CompletionHook hook) { onComplete_ = std::move(hook); }
  // A file the library reports complete at `path`, with its MD5.
  void Add(const std::string& path, std::string md5);
  // The MD5 (lower-case hex) the file at `path` was written with; false
  // when this extraction did not report that file.
  bool Md5Of(const std::string& path, std::string& md5) const;
  // Where the file written at `path` lies now (`path` itself unless spread).
  std::string LocationOf(const std::string& path) const;
  size_t size() const;
  // Drops what was recorded (the memory with it) once nothing asks again.
  void Forget();

 private:
  // Ten thousand files are recorded at once: the MD5 is kept as its bytes,
  // and where a spread file lies is worked out again from its name.
  struct File {
    uint8_t md5[16] = {};
    bool hasMd5 = false;
    bool spread = false;
  };
  mutable std::mutex mutex_;  // guards files_
  std::unordered_map<std::string, File> files_;  // by lower-cased path
  CompletionHook onComplete_;
  std::string spreadFolder_, spreadKeep_;  // lower-cased
  std::unordered_set<std::string> madeFolders_;
};

// The sub-folder of an extraction's folder that spread files go into.
inline constexpr char kSpreadFolder[] = "~files\\";

// The package's volumes while they are still being fetched: our library,
// given one through SevenZipSetVolumeWait, asks it for every volume's size
// before any is read and waits on it before the first read from each.
// Called from the library's decoding threads, several at once.
class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  // The size of volume `number` (1-based); false: the set has no such volume.
  virtual bool SizeOf(unsigned number, uint64_t& size) const = 0;
  // Returns once volume `number` is complete and may be read; false: the
  // extraction is to stop (the fetch failed, or the run is closing).
  virtual bool WaitFor(unsigned number) = 0;
  // Whether volume `number` is complete now; never waits. The library
  // decodes ahead on more threads only over volumes that have arrived.
  virtual bool Arrived(unsigned number) const { return false; }
};

// Output buffer of one `SevenZip` call, filled with spaces before the call.
constexpr uint32_t kArchiverOutputSize = 10240;

// The switches of every extraction: show nothing, answer yes, overwrite all.
inline constexpr const char kArchiverSwitches[] = "-hide -y -aoa";

// Writes the carried library (context.archiverImage) to ownFolder +
// "7-zip32.dll" unless the file there has the same MD5, then loads it by
// that full path and binds its functions by name. The reason names the file
// and the Win32 error of the write or the load.
Result DeployArchiver(const InstallContext& context);

// Watches one extraction: called on the extracting thread with the
// library's callback state and record; false asks the library to stop.
using ExtractObserver = std::function<bool(UINT state, const ArchiverProgressInfo& info)>;

// Runs `SevenZip` with: x "archive" [switches] [-o"outFolder"]. The archive
// path, the switches and the output folder are trimmed of spaces; an empty
// archive path fails without calling the library. `outputText`, when given,
// receives the library's report. `written`, when given, receives every file
// the library reports with its MD5 (our library does; another reports none).
// `volumes`, when given, is the set still being fetched: the library reads
// each volume only once `volumes` says it is complete (a library without
// SevenZipSetVolumeWait fails the call unasked). A stop of `volumes`
// fails the call with the library's "stopped" code (kArchiverStopped).
// Ok when the library answered 0; otherwise the reason carries the
// library's answer as its code.
Result ExtractArchive(HWND owner, const std::string& archivePath, const std::string& outFolder = "",
                      const std::string& switches = "", std::string* outputText = nullptr,
                      const ExtractObserver& observer = nullptr, WrittenFiles* written = nullptr,
                      VolumeSource* volumes = nullptr);

// The package's bar: while a file is being extracted, moves the run's bar
// to that file's percentage when it exceeds the last one computed. A notice
// with a file size of 0 reports nothing. Asks the library to go on unless
// the run is closing.
class ExtractProgress {
 public:
  explicit ExtractProgress(const InstallContext& context) : context_(context) {}
  bool operator()(UINT state, const ArchiverProgressInfo& info);
  int32_t lastPercent() const { return lastPercent_; }

 private:
  const InstallContext& context_;
  int32_t lastPercent_ = 0;
};

// The library's functions, as bound by DeployArchiver. Tests may put
// their own in place to watch the calls.
struct ArchiverFunctions {
  BOOL(WINAPI* setOwnerWindowEx)(HWND owner, ArchiverProc callback) = nullptr;
  int(WINAPI* sevenZip)(HWND owner, const char* commandLine, char* output, DWORD outputSize) = nullptr;
  BOOL(WINAPI* killOwnerWindowEx)(HWND owner) = nullptr;
  // Ours only: the end notices carry each file's MD5.
  BOOL(WINAPI* setDigestReport)(HWND owner, BOOL report) = nullptr;
  // Ours only: the volumes come through a VolumeSource.
  BOOL(WINAPI* setVolumeWait)(HWND owner, ArchiverVolumeWait wait, void* user) = nullptr;
};
ArchiverFunctions& BoundArchiver();

}  // namespace zir
