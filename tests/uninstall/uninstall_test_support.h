// Fixtures of the uninstaller and self-update tests: scratch folders, a
// stand-in main window that records the page scripts, the uninstall entry
// kept away from the prefix's real one, and waiting programs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "handles.h"

namespace zir::test {

// A fresh, empty folder under the temp folder (ends in a backslash), removed
// with everything in it when the object goes.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& tag);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points HKEY_CURRENT_USER of this process at a private key for the life of
// the object, so tests running side by side never share the uninstall entry.
class PrivateCurrentUser {
 public:
  PrivateCurrentUser();
  ~PrivateCurrentUser();
  bool active() const { return active_; }

 private:
  std::string keyPath_;
  UniqueRegKey key_;
  bool active_ = false;
};

// The main window as the engine sees it: records every script sent with
// message 9999 and whether a close was asked for (the window stays).
class FakeMainWindow {
 public:
  FakeMainWindow();
  ~FakeMainWindow();
  HWND hwnd() const { return hwnd_; }
  const std::vector<std::string>& scripts() const { return scripts_; }
  bool closeRequested() const { return closeRequested_; }
  // Called on the UI thread for each script as it arrives.
  std::function<void(const std::string&)> onScript;

  // Runs `work` on a worker thread while this thread pumps the window's
  // messages; returns when the worker has ended.
  void RunWorker(const std::function<void()>& work);

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  HWND hwnd_ = nullptr;
  std::vector<std::string> scripts_;
  bool closeRequested_ = false;
};

// Programs a test started; those still running are ended when the object goes.
class StartedPrograms {
 public:
  ~StartedPrograms();
  // Starts `program` hidden; its process id or -1.
  int32_t Start(const std::string& program);
  bool IsRunning(int32_t id) const;
  bool WaitEnded(int32_t id, DWORD timeoutMs) const;

 private:
  std::vector<std::pair<int32_t, HANDLE>> started_;
};

std::string TestBinaryFolder();
// Copies the waiting program to `path`.
bool PlaceWaiter(const std::string& path);
bool WriteText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
std::string L(const char* utf8);

}  // namespace zir::test
