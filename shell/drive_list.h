// The drive list of the installer page and the page's initial state: once the
// page has loaded, install mode fills the drive selector with the fixed
// drives and their free space, uninstall mode switches the page to its
// uninstall form; then the main window is shown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/install/install_context.h"
#include "engine_api.h"
#include "result.h"

namespace zir {

struct FixedDrive {
  char letter;         // upper case
  uint64_t freeBytes;  // the volume's total free bytes, 0 when unreadable
};

// Fixed disks, trying A to Z in order.
std::vector<FixedDrive> ListFixedDrives();
// Total free bytes of the volume of `letter`; 0 when the query fails.
uint64_t DriveFreeBytes(char letter);
// Whole GB, else whole MB, else KB ("1GB", "1023MB", "0KB"); no fractions.
std::string FreeSpaceText(uint64_t freeBytes);
// The "list" text of one entry (code page 936), e.g. "D盘-tavrin&nbsp;&nbsp;(剩余:12GB)".
std::string DriveEntryText(char letter, uint64_t freeBytes);
// The page's panData: every fixed drive but C in letter order, then C (with
// `cFreeBytes`), as a JSON array of {"list": ...}; code page 936. The drive
// `first` (the installation's, upper case; 0: none) is moved to the front.
std::string DriveListJsonOf(const std::vector<FixedDrive>& fixedDrives, uint64_t cFreeBytes, char first = 0);
// DriveListJsonOf for this machine's drives, the installation's first.
std::string DriveListJson();
// The drive letters the page may offer: the fixed drives and C.
std::vector<char> ListedDriveLetters();

// The install folder for a drive choice ("D" gives "D:\tavrin\"): empty
// unless `drive` is one upper-case letter among `listedDrives`, so a page
// message can never point the installer anywhere else.
std::string InstallFolderForDrive(const std::string& drive, const std::vector<char>& listedDrives);

// Points the run at the installation folder of `drive`. Refused, and
// reported as the run's failure, unless `drive` is one letter among the
// drives the installer offers (ListedDriveLetters), so neither a page
// message nor a command line can point the installer anywhere else.
Result ChooseInstallDrive(InstallContext& context, const std::string& drive);

// The scripts that set the page up once it has loaded.
std::string InstallFormScript(const std::string& driveListJson);
std::string UninstallFormScript();

// The engine's loading-finished callback (through a thunk, so callee-cleans).
// Runs once per process; later reports change nothing.
void __stdcall OnPageLoaded(wkeWebView view, void* userData, wkeString url, int result, wkeString failedReason);

}  // namespace zir
