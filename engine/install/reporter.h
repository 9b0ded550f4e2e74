// What a run tells the person (or the log) watching it. The engine reports
// through this interface only and knows nothing of the page or the window:
// the shell's page reporter turns each call into the page's own script, a
// log sink writes a line, an unattended run keeps the outcome for its exit
// code.
#pragma once

#include <cstdint>
#include <string_view>

#include "result.h"

namespace zir {

// The phases a run goes through, in order.
enum class RunPhase {
  kFetchingList,  // install: the package list
  kDownloading,   // install: `index` of `count` volumes finished (again after each)
  kExtracting,    // install: the package into the temporary folder
  kPlacing,       // install: files into the installation
  kPublishing,    // install: files for the web service
  kInstalled,     // install: complete
  kUninstalled,   // uninstall: complete
  kFetchingFiles, // install from the store: `index` of `count` changed files fetched (in place of kDownloading)
};

// Why a run ended without completing.
enum class RunFailure {
  kList,              // no usable package list
  kDownload,          // a volume could not be obtained
  kExtract,           // the package could not be extracted
  kPlacement,         // a file could not be put into the installation
  kDiskSpace,         // the installation's drive has too little free space for the run
  kDriveNotListed,    // the page asked for a drive the installer does not offer
  kNoInstallLocation, // uninstall: the entry names no folder
  kUnsafeLocation,    // uninstall: the named folder is not one to remove
  kNoPlatformThere,   // uninstall: the named folder holds no installation
  kRemovalIncomplete, // uninstall: files in use stayed behind
  kOlderRelease,      // the list is older than the installed release (or cannot be ordered against it)
  kExpired,           // the list is past the expiry it carries
  kOtherInstallation, // the platform is installed in another folder (the failure's path)
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  // A phase begins (`index`/`count` only for kDownloading).
  virtual void Phase(RunPhase phase, int32_t index = 0, int32_t count = 0) = 0;
  // The bar of the current phase, 0 to 1.
  virtual void Progress(float fraction) = 0;
  // The run failed; `reason` says where and why.
  virtual void Failed(RunFailure failure, const Result& reason) = 0;
  // The outcome shown last (a final phase or a failure) stays for
  // `secondsLeft` more seconds before the run closes.
  virtual void Countdown(int32_t secondsLeft) = 0;
  // A line of detail for a log (an HTTP exchange, placement counts); never
  // shown on the page.
  virtual void Note(std::string_view line) = 0;
  // With several download servers named: `server` (a base URL) answers the
  // run's requests from now on.
  virtual void Serving(std::string_view server) {}
  // During a download: `done` of `total` bytes have arrived (the page shows
  // them with the speed and the time left).
  virtual void Bytes(uint64_t done, uint64_t total) {}
  // The run is over and needs nothing more of the user (the page's window
  // closes).
  virtual void Finish() = 0;
};

// Reports nothing: the default of a context nobody watches.
class SilentReporter : public Reporter {
 public:
  void Phase(RunPhase, int32_t, int32_t) override {}
  void Progress(float) override {}
  void Failed(RunFailure, const Result&) override {}
  void Countdown(int32_t) override {}
  void Note(std::string_view) override {}
  void Finish() override {}
};

// Passes on the notes (and the server named) only: a step that runs ahead
// of its phase leaves the page on the phase it shows.
class NotesOnlyReporter : public Reporter {
 public:
  explicit NotesOnlyReporter(Reporter& to) : to_(to) {}
  void Phase(RunPhase, int32_t, int32_t) override {}
  void Progress(float) override {}
  void Failed(RunFailure, const Result&) override {}
  void Countdown(int32_t) override {}
  void Note(std::string_view line) override { to_.Note(line); }
  void Serving(std::string_view server) override { to_.Serving(server); }
  void Finish() override {}

 private:
  Reporter& to_;
};

}  // namespace zir
