// Fixtures shared by the Windows unit tests: scratch folders, programs
// started and ended by the test, a private HKEY_CURRENT_USER, the test
// binary's own folder, the wrapper scripts' environment (the loopback test
// server) and the context of a test run of the engine. The stand-in main
// window is in stand_in_window.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "digest_service.h"
#include "engine/install/install_context.h"
#include "handles.h"
#include "test_environment.h"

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

// Programs a test starts: each still running at the end is ended, and every
// handle is closed, so no test leaves a process behind.
class StartedProcesses {
 public:
  StartedProcesses() = default;
  ~StartedProcesses();
  StartedProcesses(const StartedProcesses&) = delete;
  StartedProcesses& operator=(const StartedProcesses&) = delete;
  int32_t Start(const std::string& program, const std::string& arguments = std::string());
  bool IsRunning(int32_t id) const;
  bool WaitEnded(int32_t id, DWORD timeoutMs = 10000) const;

 private:
  std::vector<std::pair<int32_t, HANDLE>> started_;
};

// HKEY_CURRENT_USER redirected to a key of this test process for the
// object's life, so tests never touch the prefix's real uninstall entry.
class PrivateCurrentUser {
 public:
  PrivateCurrentUser();
  ~PrivateCurrentUser();
  PrivateCurrentUser(const PrivateCurrentUser&) = delete;
  PrivateCurrentUser& operator=(const PrivateCurrentUser&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string keyPath_;
  UniqueRegKey key_;
  bool ok_ = false;
};

std::string TestBinaryFolder();
// Copies the helper program `fileName` from the test binary's folder to `path`.
bool PlaceTestProgram(const char* fileName, const std::string& path);
std::string L(const char* utf8);  // UTF-8 literal to the local code page

// True under Wine, which keeps a file's permissions as Unix mode bits and
// knows no sharing rules for a folder's rename: what it cannot show is
// asserted on Windows only.
bool UnderWine();

// One digest service for the whole test binary (one crypto context).
DigestService& Digests();

// The loopback test server of the wrapper scripts (ZIR_TEST_HTTPS_PORT,
// ZIR_TEST_WWW): its base URL, and a path of the served folder as Wine sees
// it (Z: is the Linux root).
std::string ServerBase();
std::string Www(const std::string& relative);

// The context of a test run of the engine: the installer "ZIRadazev.exe" in
// `ownFolder`, this process's id (spared by every clean-up), the shared
// digest service, the loopback test server, and the installation in
// `installFolder` when one is given. A test sets whatever else its run needs.
InstallContext TestContext(const std::string& ownFolder, const std::string& installFolder = std::string());
// The archiver and the console icon the program carries, put into `context`
// as the program's start-up does.
void AddCarriedImages(InstallContext& context);

}  // namespace zir::test
