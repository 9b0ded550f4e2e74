// The installer's application object: made by the program entry, which owns
// it for the life of the process, and reached by the window's and the page's
// callbacks (which carry no pointer of their own) through State().
//
// Texts are byte strings in the system code page (GBK on the targets);
// folder texts end in a backslash.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "cancel.h"
#include "engine/install/install_log.h"
#include "worker_thread.h"

namespace zir {

class DigestService;
class PageReporter;
class ServerChoice;
class ShellRun;
class SingleInstanceLock;
class WebViewHost;

// What start-up learns about this process, its folder and config.ini. Written
// by start-up on the UI thread before any run exists; read-only afterwards.
struct StartupSettings {
  bool uninstallMode = false;
  std::string exeFileName;
  uint32_t processId = 0;
  std::string ownFolder;
  std::string desktopFolder;
  bool debugMode = false;
  // Download servers: the build's setting, or config.ini [local] url (one
  // base URL or several separated by ';', each ending in "/"); every
  // request is a server's base URL + channel + path.
  std::string baseUrl;
  // The log file the command line chose (/log=PATH); empty: ZIRadazev.log
  // in the temporary folder, with the earlier runs' logs kept beside it.
  std::string logPath;
};

class InstallerState {
 public:
  // The first one made becomes the process's State() until it goes.
  InstallerState();
  ~InstallerState();
  InstallerState(const InstallerState&) = delete;
  InstallerState& operator=(const InstallerState&) = delete;

  // Declared in the order they are made; they go in reverse: the web view
  // host (its view, its thunks), the lock, the digest service.
  std::unique_ptr<DigestService> digests;
  std::unique_ptr<SingleInstanceLock> instanceLock;
  std::unique_ptr<WebViewHost> webViewHost;  // the windowed mode only

  StartupSettings settings;
  // The process's log (ZIRadazev.log in the temporary folder), opened by
  // start-up once the instance lock is held.
  InstallLog log;
  std::atomic<bool> curlReady{false};
  // The choice among the download servers, made by start-up once it has
  // read them; every run of the process asks through it.
  std::unique_ptr<ServerChoice> servers;

  HWND mainWindow = nullptr;
  bool pageInitialised = false;
  // The page as the reporter of the runs it starts; made with the window.
  std::unique_ptr<PageReporter> page;
  // The run the page started last; replaced only while no worker runs. The
  // worker and the UI thread's shortcut step read it.
  std::unique_ptr<ShellRun> run;
  WorkerThread worker;
  // Set by the shutdown; the run stops at its next check, and its pauses end.
  CancelSignal closing;
};

// The application object of this process. Only valid while one exists.
InstallerState& State();

}  // namespace zir
