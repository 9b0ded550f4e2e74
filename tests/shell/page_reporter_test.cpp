// The page reporter: a bar update never holds the run (it waits in line
// behind the script the page is running, and a newer one replaces an older
// one still waiting), while messages keep their order and are answered
// before the run goes on.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handles.h"
#include "page_reporter.h"
#include "shell_messages.h"

namespace zir {
namespace {

// A page on a thread of its own: records every script; the first one waits
// until the test lets it go, as a page busy with a frame would.
struct SlowPage {
  std::mutex mutex;
  std::vector<std::string> scripts;
  UniqueHandle firstRunning{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  UniqueHandle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};
SlowPage* slowPage = nullptr;

LRESULT CALLBACK SlowPageProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kMsgRunScript && slowPage) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(slowPage->mutex);
      first = slowPage->scripts.empty();
      slowPage->scripts.push_back(reinterpret_cast<const char*>(lp));
    }
    if (first) {
      SetEvent(slowPage->firstRunning.get());
      WaitForSingleObject(slowPage->release.get(), INFINITE);
    }
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

TEST(PageReporterTest, TheBarNeverHoldsTheRunAndTheLatestValueWins) {
  SlowPage page;
  slowPage = &page;
  std::atomic<HWND> window{nullptr};
  UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread pageThread([&] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = SlowPageProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "ZirSlowPage";
    RegisterClassA(&wc);
    window = CreateWindowA("ZirSlowPage", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    SetEvent(ready.get());
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    DestroyWindow(window);
  });
  WaitForSingleObject(ready.get(), INFINITE);
  ASSERT_NE(window.load(), nullptr);
  CancelSignal closing;
  {
    PageReporter reporter(window, &closing);
    // The page is stuck in the first update; the run goes on regardless.
    reporter.Progress(0.01f);
    WaitForSingleObject(page.firstRunning.get(), INFINITE);
    for (float f : {0.02f, 0.03f, 0.04f}) reporter.Progress(f);
    SetEvent(page.release.get());
    reporter.Phase(RunPhase::kPublishing, 0, 0);
    reporter.Progress(0);
    reporter.Progress(1);
    reporter.Phase(RunPhase::kInstalled, 0, 0);
  }
  PostMessageA(window, WM_QUIT, 0, 0);
  pageThread.join();
  slowPage = nullptr;
  EXPECT_EQ(page.scripts, (std::vector<std::string>{ProgressScript(0.01f), ProgressScript(0.04f),
                                                    PhaseScript(RunPhase::kPublishing), ProgressScript(0),
                                                    ProgressScript(1), PhaseScript(RunPhase::kInstalled)}));
}

}  // namespace
}  // namespace zir
