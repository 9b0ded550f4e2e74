// The one process-wide record of the installer, shared by the shell (start-up,
// page bridge, shutdown) and the installation engine's workers.
//
// Texts are byte strings in the system code page (GBK on the targets);
// folder texts end in a backslash. Written on the UI thread during start-up
// before any worker exists; afterwards only the fields noted below change.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "cancel.h"
#include "window_messages.h"

namespace zir {

class SingleInstanceLock;
class DigestService;
class WebViewHost;
class CallbackThunk;

constexpr int kWorkerSlots = 9;

struct InstallerState {
  // Service objects: made by the program entry, destroyed by its exit handler.
  SingleInstanceLock* instanceLock = nullptr;
  bool uninstallMode = false;
  std::string exeFileName;
  uint32_t processId = 0;
  std::string installerFileName = "ZIRadazev.exe";
  std::string ownFolder;
  std::string configPath;
  std::string desktopFolder;
  std::string channel = "r";
  bool debugMode = false;
  int32_t runCount = 0;
  // Download server base URL: the build's setting, or config.ini [local] url.
  // Ends in "/"; every request is baseUrl + channel + path.
  std::string baseUrl;
  HWND mainWindow = nullptr;
  DigestService* digests = nullptr;
  WebViewHost* webViewHost = nullptr;
  std::atomic<bool> curlReady{false};
  CallbackThunk* bridgeThunk = nullptr;
  HANDLE workerThreads[kWorkerSlots] = {};
  bool createShortcuts = true;
  std::string installFolder;
  std::string tempFolder;
  std::string webUpdateFolder;
  std::string removeFolder;
  // Set by the shutdown; workers poll it and stop at their next check, and
  // their pauses end when it is set.
  CancelSignal closing;
  bool pageInitialised = false;
};

// The process-wide instance, created by the program entry.
InstallerState& State();

// Runs `script` in the page on the UI thread (message 9999) and returns when
// it has run. Callable from any thread. Once `closing` is set it returns at
// once without sending: the shutdown holds the UI thread while it waits for
// the workers, so a send then could never be answered.
void RunScriptFromAnyThread(const std::string& script);

// Sends message 9998 (create the shortcuts) and waits, unless closing.
void RequestShortcutsFromAnyThread();

}  // namespace zir
