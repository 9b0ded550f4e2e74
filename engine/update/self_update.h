// The installer's self-update, run by start-up in install mode: asks the
// download server for the MD5 of the published installer and, when it
// differs from the running file, downloads it, verifies it, swaps it in and
// restarts.
#pragma once

#include <windows.h>

#include <functional>
#include <cstdint>
#include <string>

#include "engine/install/install_context.h"
#include "install_names.h"

namespace zir {

class DigestService;

// The check is asked up to three times, a second apart; the download is
// tried up to three times, three seconds apart.
constexpr int kUpdateCheckAttempts = names::kAttempts;
constexpr DWORD kUpdateCheckWaitMs = names::kShortRetryWaitMs;
constexpr int kUpdateDownloadAttempts = names::kAttempts;
constexpr DWORD kUpdateDownloadWaitMs = names::kRetryWaitMs;
// A stalled download of the installer: below 1 KiB/s for a whole minute.
constexpr uint32_t kUpdateLowSpeedBytesPerSecond = 1024;
constexpr uint32_t kUpdateLowSpeedSeconds = 60;
// Before the new instance starts, so that the lock is surely free.
constexpr DWORD kRestartWaitMs = 1000;

constexpr char kUpdateCheckPath[] = "/ZIRadazev.release";
constexpr char kUpdateInstallerPath[] = "/ZIRadazev.exe";
using names::kBackupSuffix;
using names::kDownloadSuffix;

// Where the update comes from and what it replaces.
struct SelfUpdateSettings {
  // The download servers, as InstallContext names them: `baseUrl` one or
  // several separated by ';', `servers` the run's choice among them (null:
  // the first is asked every time). A server that fails a request is
  // skipped, and the next one is asked at once.
  std::string baseUrl;
  ServerChoice* servers = nullptr;
  std::string checkPath;      // after a server's base URL: channel + "/ZIRadazev.release", without query
  std::string installerPath;  // channel + "/ZIRadazev.exe", without query
  bool freshQuery = false;    // "?t=" + a time stamp on every request (debug mode)
  std::string programPath;    // the running installer's file
  // Where "<md5>.dat" is written (ends in a backslash): made a private
  // folder (base/private_folder.h) for the download, removed afterwards.
  std::string downloadFolder;
  int64_t runningBuildTime = 0;  // of the running installer: an older release is refused
  HWND owner = nullptr;       // owner of the status window
  const DigestService* digests = nullptr;  // MD5 of the running file
  Reporter* reporter = nullptr;  // the reasons of refusals, for the log; null: none
  // The installer is large for a café's uplink: its download has the long
  // time-out and is given up only when fewer than lowSpeedBytesPerSecond
  // arrive for lowSpeedSeconds on end.
  uint32_t lowSpeedBytesPerSecond = kUpdateLowSpeedBytesPerSecond;
  uint32_t lowSpeedSeconds = kUpdateLowSpeedSeconds;
  // How the program file is moved (replaced by tests to make a move fail).
  std::function<bool(const std::string& from, const std::string& to)> move;
};

enum class SelfUpdateResult {
  kNoAnswer,        // the server gave nothing: go on
  kUpToDate,        // the published installer is the running one
  kNotARelease,     // the answer is not a release record (installer_release.h): go on
  kSignatureRefused,  // a carried key and no valid publisher signature of the answer: go on
  kOlderBuild,      // the published installer was built before the running one: refused, go on
  kFolderRefused,   // the private download folder cannot be made (a link or another owner's): go on
  kVerifyFailed,    // the download's size, SHA-256 or MD5 differs from the record: deleted, go on
  kSwapFailed,      // the new file could not be put in place: the old one is back, go on
  kSwapped,         // the new installer is in place: restart
  kDownloadFailed,  // three downloads failed: go on with the running installer
};

// One line for the log: what the self-update found or did.
const char* SelfUpdateResultText(SelfUpdateResult result);

// True only after a successful swap: the one result after which the
// installer restarts.
bool RestartFollows(SelfUpdateResult result);

// The server's answer as compared: trimmed of white space at both ends
// (spaces, tabs, line breaks), lower-cased.
std::string NormalisedUpdateAnswer(const std::string& answer);

// Settings of the running installer described by `context`.
SelfUpdateSettings InstallerUpdateSettings(const InstallContext& context);

// Moves the program file to `backupPath` and the verified download into its
// place. When the second move fails the backup is moved back, so the
// installer never goes without its program file. The download is removed
// whenever it was not moved into place. True when the new file is in place.
// With `heldDownload` (the download opened with delete access and no write
// sharing, as verified) and no `move` of a test, the download is renamed
// through that handle: the file placed is the file verified.
bool SwapInstallerFile(const std::string& programPath, const std::string& downloadPath,
                       const std::string& backupPath,
                       const std::function<bool(const std::string& from, const std::string& to)>& move,
                       HANDLE heldDownload = nullptr);

// Steps up to the swap: the leftover backup removed, the check (the signed
// release record), the refusal of an older build, the status window while
// downloading into the private folder, no byte past the record's size, the
// verification of size, SHA-256 and MD5 through a handle held until the
// swap, the swap. Never restarts. Uses HttpRequest for both requests.
SelfUpdateResult UpdateInstallerFile(const SelfUpdateSettings& settings);

// The update of the running installer up to the swap. When RestartFollows
// the result, the caller lets go of the instance lock (so the new instance
// can take it) and calls RestartInstaller.
SelfUpdateResult SelfUpdate(const InstallContext& context);

// Starts the installer at `programPath` again (after a short wait, so the
// lock is surely free) and ends this process with exit code 0.
[[noreturn]] void RestartInstaller(const std::string& programPath);

}  // namespace zir
