// The main window as a run's worker sees it, on the test's own thread: a
// message-pump window that records every page script the run's page
// reporter sends, makes the shortcuts when asked and notes a close request
// (the window itself stays).
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cancel.h"
#include "engine/install/reporter.h"

namespace zir::test {

class StandInWindow {
 public:
  // `closing` is the run's closing signal: once it is set the page reporter
  // sends nothing more, as in the program.
  explicit StandInWindow(const CancelSignal* closing = nullptr);
  ~StandInWindow();
  StandInWindow(const StandInWindow&) = delete;
  StandInWindow& operator=(const StandInWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  // The page as the run's reporter, its scripts sent to this window.
  Reporter& page() { return *page_; }
  // Every script run in the page so far, as sent (code page 936).
  const std::vector<std::string>& scripts() const { return scripts_; }
  bool closeRequested() const { return closeRequested_; }

  // Called on this thread for each script as it arrives.
  std::function<void(const std::string&)> onScript;
  // Called on this thread when the run asks for its shortcuts.
  std::function<void()> onShortcuts;
  // A run's InstallContext::makeShortcuts: asks this window's thread, as
  // the program's worker asks the main window's.
  std::function<void()> ShortcutRequest() const;

  // Runs `work` on a worker thread while this thread pumps the window's
  // messages; returns when the worker has ended.
  void RunWorker(const std::function<void()>& work);

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  HWND hwnd_ = nullptr;
  std::unique_ptr<Reporter> page_;
  std::vector<std::string> scripts_;
  bool closeRequested_ = false;
};

}  // namespace zir::test
