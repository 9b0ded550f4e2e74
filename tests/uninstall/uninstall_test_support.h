// Fixtures of the uninstaller and self-update tests beyond the shared ones
// (test_support.h): a stand-in main window that records the page scripts,
// and the waiting program.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "handles.h"
#include "test_support.h"

namespace zir::test {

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

// Copies the waiting program to `path`.
bool PlaceWaiter(const std::string& path);
bool WriteText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// Waits until every command interpreter this process started (the removal
// commands) has ended, whether or not one runs: a check that a removal did
// or did not happen follows the end of its command, never a guessed pause.
// False when one still runs after `timeoutMs`.
bool WaitForStartedCommands(DWORD timeoutMs);

}  // namespace zir::test
