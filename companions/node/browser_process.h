// The headless browser behind every view: found, started with a private
// profile folder and the flags that keep it off the network, and ended again.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "devtools_transport.h"
#include "handles.h"

namespace node {

class BrowserProcess {
 public:
  BrowserProcess() = default;
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  // Starts the browser and waits until its DevTools endpoint is known.
  bool Start();
  // The DevTools connection to the started browser (null when it cannot be
  // made). Pipes unless ZIR_DEVTOOLS_PORT asks for a loopback port; only
  // once for pipes, whose ends it takes over.
  std::unique_ptr<DevToolsTransport> Connect();

  // Asks the watchdog (or the job) to end the browser, waits until it is gone
  // and its profile folder removed.
  void Stop();
  // Process exit: no waiting on other threads is possible any more; hand the
  // end over to the watchdog and wait only briefly.
  void StopAtExit();

 private:
  bool StartUnderWine(const std::wstring& browser);
  bool StartWindowsProcess(const std::wstring& browser);
  bool WaitForEndpoint();
  bool FindPortEndpoint();
  bool OpenFifos();
  void RequestStop();
  bool WaitProfileGone(DWORD timeoutMs);

  std::wstring profile_;      // Windows path of the private profile folder
  std::wstring stopFile_;     // created to tell the watchdog to end the browser
  bool watched_ = false;      // a Linux watchdog script owns the browser's end
  zir::UniqueHandle lifeline_;  // delete-on-close file: gone when this process is
  HANDLE process_ = nullptr;  // Windows browser: its process and job
  HANDLE job_ = nullptr;
  // Pipes: our ends (the browser reads what we write to `toBrowser_`), and
  // under Wine the FIFO that `fromBrowser_` reads, for the reader's wake-up.
  bool pipe_ = true;
  zir::UniqueHandle toBrowser_;
  zir::UniqueHandle fromBrowser_;
  std::wstring fromBrowserFifo_;
  // A loopback port (ZIR_DEVTOOLS_PORT set): the browser's WebSocket endpoint.
  uint16_t port_ = 0;
  std::string path_;
};

// True when running under Wine (the browser is then a Linux program).
bool RunningUnderWine();

}  // namespace node
