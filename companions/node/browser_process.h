// The headless browser behind every view: found, started with a private
// profile folder and the flags that keep it off the network, and ended again.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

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
  uint16_t Port() const { return port_; }
  const std::string& EndpointPath() const { return path_; }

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
  void RequestStop();
  bool WaitProfileGone(DWORD timeoutMs);

  std::wstring profile_;      // Windows path of the private profile folder
  std::wstring stopFile_;     // created to tell the watchdog to end the browser
  bool watched_ = false;      // a Linux watchdog script owns the browser's end
  zir::UniqueHandle lifeline_;  // delete-on-close file: gone when this process is
  HANDLE process_ = nullptr;  // Windows browser: its process and job
  HANDLE job_ = nullptr;
  uint16_t port_ = 0;
  std::string path_;
};

// True when running under Wine (the browser is then a Linux program).
bool RunningUnderWine();

}  // namespace node
