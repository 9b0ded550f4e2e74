// Everything one run of the engine works with, handed to its entry points
// (RunInstall, RunUninstall, the manifest reader, placement, the
// self-update): the folders and names, the download server, the digest
// service, the closing signal, the owner window and the reporter. The shell
// fills one from its installer state for each run; tests build their own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cancel.h"
#include "install_names.h"
#include "reporter.h"

namespace zir {

class DigestService;

struct InstallContext {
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

  // The download server: every request is baseUrl + channel + path, with a
  // fresh "?t=" query in debug mode.
  std::string baseUrl;
  std::string channel = names::kChannel;
  bool debugMode = false;

  // Services. None is owned; each outlives the run.
  const DigestService* digests = nullptr;
  const CancelSignal* closing = nullptr;  // null: never closing
  HWND owner = nullptr;                   // owner of the archiver's and the status windows
  Reporter* reporter = nullptr;           // null: nobody watches

  // Carried in the installer's image.
  std::string_view archiverImage;  // 7-zip32.dll
  std::string_view consoleIcon;    // the console shortcut's icon

  // Runs CreateInstallShortcuts for this context on the thread that owns
  // the window (the shell's message 9998) and returns when it has run;
  // empty: it runs on the calling thread.
  std::function<void()> makeShortcuts;

  bool Closing() const { return closing && closing->IsSet(); }
  // Waits `ms` unless the run is closing (a close ends the wait at once).
  // True when the whole wait passed.
  bool Pause(DWORD ms) const;
  Reporter& Report() const;
  // ownFolder + "cache\": the downloaded volumes.
  std::string CacheFolder() const { return ownFolder + names::kCacheFolder; }
};

// Sets installFolder and the two folders inside it.
void SetInstallFolder(InstallContext& context, const std::string& installFolder);

}  // namespace zir
