// The unattended mode: "ZIRadazev.exe /S /drive=D [/noshortcuts]" installs
// and "ZIRadazev.exe -un /S" uninstalls with no window and no web engine.
// Everything goes to the log; the process's exit code tells the outcome, so a
// café chain's deployment script can install many servers and see which
// failed and why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/install/install_log.h"
#include "engine/install/reporter.h"
#include "result.h"

namespace zir {

// The exit codes of an unattended run (documented in the README).
enum UnattendedExit : int {
  kExitDone = 0,
  kExitBadCommandLine = 1,
  kExitAlreadyRunning = 2,      // another installer holds the instance lock
  kExitStopped = 3,             // ended without a named failure
  kExitDamagedProgram = 4,      // a part carried in the program is missing or damaged
  kExitListFailed = 10,
  kExitDownloadFailed = 11,
  kExitExtractFailed = 12,
  kExitPlacementFailed = 13,
  kExitDriveRefused = 14,       // the drive is not one the installer offers
  kExitDiskSpace = 15,          // too little free space on the installation's drive
  kExitOlderRelease = 16,       // the server's list is older than the installed release
  kExitListExpired = 17,        // the server's list is past its expiry
  kExitOtherInstallation = 18,  // the platform is installed on another drive: nothing was changed
  kExitRemovalIncomplete = 20,  // uninstall: files in use stayed behind
  kExitLocationRefused = 21,    // uninstall: the entry's folder is not one to remove
  kExitNothingInstalled = 22,   // uninstall: no entry names an installation folder
};

// The switch that selects the unattended mode (either letter case).
constexpr char16_t kSilentSwitch[] = u"/S";

struct UnattendedOptions {
  bool uninstall = false;
  char drive = 0;  // install: the drive letter, upper case; 0: the installation's
  bool createShortcuts = true;
  bool repair = false;  // install: every installed file hashed, whatever the index says
  std::u16string logPath;  // /log=PATH: the log file; empty: the temporary folder's
};

// What the program understands, for /?, /help and any command line it does
// not (ASCII: it goes to consoles of any code page).
extern const char kUsageText[];

// True for a command line of the windowed program: no switch, or "-un" first
// and no other switch (words that are no switches are ignored).
bool IsWindowedCommandLine(const std::vector<std::u16string>& arguments);

// A command line that is not understood (or asks for the usage): the usage
// in a message box (windowed), or (unattended) the reason and the usage on
// the parent's console and in the log, when no other installer holds the
// instance lock. Returns the exit code, kExitBadCommandLine.
int RefuseCommandLine(class InstallerState& state, const std::vector<std::u16string>& arguments, bool unattended);

// True when one of the arguments is the silent switch.
bool IsUnattendedCommandLine(const std::vector<std::u16string>& arguments);
// Reads "/S [/drive=X] [/noshortcuts] [/repair] [/log=PATH]" (any order) or
// "-un /S [/log=PATH]".
// False for anything else: an unknown or repeated switch, a malformed
// drive, a drive or an install switch given to the uninstaller.
bool ParseUnattendedCommandLine(const std::vector<std::u16string>& arguments, UnattendedOptions* options);

// The exit code of a run's first failure.
int ExitCodeOf(RunFailure failure);

// The unattended run's watcher: keeps the first failure and whether the run
// reached its final phase, for the exit code.
class ExitCodeReporter : public Reporter {
 public:
  void Phase(RunPhase phase, int32_t, int32_t) override { outcome_.Saw(phase); }
  void Progress(float) override {}
  void Failed(RunFailure failure, const Result&) override { outcome_.Saw(failure); }
  void Countdown(int32_t) override {}
  void Note(std::string_view) override {}
  void Finish() override {}

  int ExitCode(const Result& outcome) const;

 private:
  RunOutcome outcome_;
};

class InstallerState;

// The whole unattended run; returns the process's exit code. `state`'s
// service objects (lock, digests) exist already.
int RunUnattended(InstallerState& state, const std::vector<std::u16string>& arguments);

}  // namespace zir
