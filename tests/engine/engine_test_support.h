// Shared fixtures of the engine tests: a scratch folder per test and the
// sleeper program copied under any name.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zir::test {

// A fresh, empty folder under the Wine user's temp folder (ends in a
// backslash), removed with everything in it when the object goes.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& tag);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }
  // path() + relative (UTF-8 relative parts are converted to the local code page).
  std::string operator/(const std::string& utf8Relative) const;

 private:
  std::string path_;
};

// The folder holding the running test binary (ends in a backslash).
std::string TestBinaryFolder();
// Copies the sleeper program to `path` (its folder is created).
bool PlaceSleeper(const std::string& path);

// Processes a test started; each still running is ended when the object goes.
class StartedProcesses {
 public:
  ~StartedProcesses();
  // Starts `program` hidden; returns its id (or -1).
  int32_t Start(const std::string& program, const std::string& arguments = std::string());
  bool IsRunning(int32_t id) const;
  // Waits up to `timeoutMs` for the process to end.
  bool WaitEnded(int32_t id, DWORD timeoutMs = 10000) const;

 private:
  std::vector<std::pair<int32_t, HANDLE>> started_;
};

// For its lifetime the process sees a private, empty HKEY_CURRENT_USER (a
// fresh key under the real one, removed afterwards), so tests that write the
// uninstall entry never meet another test binary's entry in the shared prefix.
class PrivateCurrentUser {
 public:
  PrivateCurrentUser();
  ~PrivateCurrentUser();
  PrivateCurrentUser(const PrivateCurrentUser&) = delete;
  PrivateCurrentUser& operator=(const PrivateCurrentUser&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string keyPath_;
  bool ok_ = false;
};

// The loopback test server of run-with-server.sh: its base URL and the
// served folder as Wine sees it (Z: is the Linux root).
std::string ServerBase();
std::string Www(const std::string& relative);

std::string L(const char* utf8);  // UTF-8 literal to the local code page

}  // namespace zir::test
