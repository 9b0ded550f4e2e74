// What one run of the engine is told and works with. InstallSettings is
// what the caller decides (the folders and names, the download servers, the
// choices of the page, and the caller's own services: the digest service,
// the closing signal, the owner window, the reporter); the shell fills one
// from its installer state for each run, tests build their own, and an
// install run keeps its copy unchanged. InstallContext adds the services
// one run owns (the placement index, the folders made, the listings, what
// the extraction wrote, the journal): what placement and the other calls
// of the engine are given; InstallRun::Context() derives it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cancel.h"
#include "engine/install/reporter.h"
#include "install_names.h"

namespace zir {

class DigestService;
class PlacementIndex;
class KnownFolders;
class FolderListings;
class WrittenFiles;
class InstallJournal;
class ServerChoice;

// Volumes downloaded at once: a café's uplink has bandwidth to spare but
// long round trips, which one transfer at a time leaves unused.
inline constexpr int32_t kVolumeJobs = 3;
// Workers of the install pass (placement_run.h says which entries they
// take). One: under Wine every open and close passes through the one
// wineserver, and extra workers only queue there (the placement bench has
// four workers slower than one). On NTFS small-file copies overlap well
// (their cost is the open, the scanner's look at close and the directory
// update, each waiting on its own), so a Windows build may gain from 2-4.
inline constexpr int32_t kPlacementJobs = 1;
// A full disk fails a run half-way; a little room is kept beyond the files.
inline constexpr uint64_t kSpareBytes = 16ull << 20;

struct InstallSettings {
  // The running installer.
  std::string ownFolder;    // its folder
  std::string exeFileName;  // its file name
  std::string installerFileName = names::kInstallerName;  // its name inside the installation
  uint32_t processId = 0;   // spared by every process clean-up

  // The installation (folders end in a backslash); SetInstallFolder fills
  // the two derived ones.
  std::string installFolder;    // "<drive>:\tavrin\"
  std::string tempFolder;       // installFolder + "temp\"
  std::string webUpdateFolder;  // installFolder + "WebService\Html\update\"
  std::string desktopFolder;
  bool createShortcuts = true;  // the page's desktop-shortcut choice
  bool openFolderAtEnd = true;  // a complete install shows its folder (not in a run without a window)
  // A complete install shows its outcome for a few seconds before the window
  // closes; a run without a window has nobody to show it to and ends at once.
  bool countdownAtEnd = true;

  // The download servers: every request is a server's base URL + channel +
  // path, with a fresh "?t=" query in debug mode. baseUrl names one server
  // or several separated by ';' (server_choice.h); `servers` is the run's
  // choice among them, shared by every request of the run. Without it the
  // first server is asked every time.
  std::string baseUrl;
  ServerChoice* servers = nullptr;
  std::string channel = names::kChannel;
  bool debugMode = false;
  int32_t volumeJobs = kVolumeJobs;  // 1: one volume after the other
  int32_t placementJobs = kPlacementJobs;       // workers of the install pass; 1: one entry after the other
  // Seconds without a byte before a download's transfer is given up and
  // asked again (resumable_fetch.h); 0: kStallSeconds. Tests shorten it.
  int32_t stallSeconds = 0;

  // Services. None is owned; each outlives the run.
  const DigestService* digests = nullptr;
  const CancelSignal* closing = nullptr;  // null: never closing
  HWND owner = nullptr;                   // owner of the archiver's and the status windows
  Reporter* reporter = nullptr;           // null: nobody watches
  // Every installed file is hashed, whatever the placement index says: a
  // file that rotted on disk with its size and time unchanged is found and
  // replaced.
  bool repair = false;
  // Free space the run leaves on the installation's drive beyond what it
  // writes (the journal, the configuration, the log, the system's own
  // needs).
  uint64_t spareBytes = kSpareBytes;

  // Carried in the installer's image.
  std::string_view archiverImage;  // 7-zip32.dll
  std::string_view consoleIcon;    // the console shortcut's icon

  // Runs CreateInstallShortcuts for this context on the thread that owns
  // the window (the shell's shortcut message) and returns when it has run;
  // empty: it runs on the calling thread.
  std::function<void()> makeShortcuts;

  bool Closing() const { return closing && closing->IsSet(); }
  // Waits `ms` unless the run is closing (a close ends the wait at once).
  // True when the whole wait passed.
  bool Pause(DWORD ms) const;
  Reporter& Report() const;
  // The base URL a request asks now.
  std::string ServerBase() const;
  // A request to `base` failed: true when another server is to be asked now
  // (at once, without a pause), false when `base` is the one left.
  bool ServerFailed(const std::string& base) const;
  // ownFolder + "cache\": the downloaded volumes.
  std::string CacheFolder() const { return ownFolder + names::kCacheFolder; }
};

// The settings with one run's services. Each pointer is null unless a run
// (or a test of one service) gives it.
struct InstallContext : InstallSettings {
  InstallContext() = default;
  explicit InstallContext(const InstallSettings& settings) : InstallSettings(settings) {}

  // What an earlier complete run placed: an installed file whose size, time
  // and ID match its row is taken as having the row's MD5. Null: every
  // installed file is hashed.
  PlacementIndex* placedIndex = nullptr;
  // The folders this run has already made sure of; null: each placement
  // looks its folder up.
  KnownFolders* knownFolders = nullptr;
  // The installation's folders as listed once each: the decisions ask it
  // instead of each file (null: each file is asked). The listing of the
  // extracted package also serves the placement (only the run changes it).
  FolderListings* listings = nullptr;
  // What this run's extraction of the package wrote, with each file's MD5
  // as written; null: an extracted file is hashed before it is placed.
  const WrittenFiles* extracted = nullptr;
  // The run's journal: with one, every change placement makes is written
  // down first and undoable (a replaced file's backup is kept until the run
  // commits); null: placement changes the files directly.
  InstallJournal* journal = nullptr;
};

// Sets installFolder and the two folders inside it.
void SetInstallFolder(InstallSettings& settings, const std::string& installFolder);

}  // namespace zir
