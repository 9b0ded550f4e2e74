// Window chrome and shutdown: the message callback's worker-script message
// and the shutdown's wait, which must answer workers that are still sending.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>

#include "installer_state.h"
#include "page_bridge.h"
#include "window_chrome.h"

namespace zir {
namespace {

constexpr int kScriptsPerWorker = 50;

std::atomic<int> scriptsSeen{0};
std::string lastScript;
HANDLE releaseWorker = nullptr;

LRESULT CALLBACK CountingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kMsgRunScript && wParam == 1) {
    lastScript = reinterpret_cast<const char*>(lParam);
    ++scriptsSeen;
    return 1;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// A main window on this (the "UI") thread whose scripts are counted.
class MainWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = &CountingWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"ZirShellChromeTest";
    RegisterClassW(&windowClass);
    window_ = CreateWindowW(L"ZirShellChromeTest", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window_, nullptr);
    State().mainWindow = window_;
    State().closing.Reset();
    scriptsSeen = 0;
  }
  void TearDown() override {
    State().mainWindow = nullptr;
    DestroyWindow(window_);
  }
  HWND window_ = nullptr;
};

bool SendManyScripts() {
  for (int i = 0; i < kScriptsPerWorker; ++i) RunScriptFromAnyThread("getNewPro(" + std::to_string(i) + ");");
  return true;
}

bool WaitUntilReleased() {
  WaitForSingleObject(releaseWorker, INFINITE);
  return true;
}

TEST(MessageCallback, ScriptMessageWithoutWParamOneRunsNothing) {
  EXPECT_EQ(MessageCallback(nullptr, kMsgRunScript, 0, reinterpret_cast<LPARAM>("closeW();")), 1);
  EXPECT_EQ(MessageCallback(nullptr, kMsgRunScript, 2, reinterpret_cast<LPARAM>("closeW();")), 1);
  EXPECT_EQ(MessageCallback(nullptr, WM_MOUSEMOVE, 0, 0), 0) << "other messages go on to the host";
}

TEST_F(MainWindowFixture, ShutdownWaitAnswersAWorkerThatIsStillSending) {
  ASSERT_TRUE(StartWorker(&SendManyScripts));
  // The UI thread goes straight into the wait, as the shutdown does: every
  // one of the worker's sends must still be answered, and the wait must end.
  WaitForWorkerThreads();
  EXPECT_EQ(scriptsSeen.load(), kScriptsPerWorker);
  EXPECT_EQ(lastScript, "getNewPro(49);");
  for (HANDLE slot : State().workerThreads) EXPECT_EQ(slot, nullptr);
}

TEST_F(MainWindowFixture, OnceClosingWorkersNoLongerWaitOnTheUiThread) {
  State().closing.Set();
  ASSERT_TRUE(StartWorker(&SendManyScripts));
  HANDLE worker = State().workerThreads[0];
  // Not pumping at all: the worker must end on its own.
  EXPECT_EQ(WaitForSingleObject(worker, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(scriptsSeen.load(), 0);
  WaitForWorkerThreads();
}

TEST_F(MainWindowFixture, ASecondRequestWhileTheWorkerRunsIsIgnored) {
  releaseWorker = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(StartWorker(&WaitUntilReleased));
  HANDLE first = State().workerThreads[0];
  EXPECT_FALSE(StartWorker(&WaitUntilReleased));
  EXPECT_EQ(State().workerThreads[0], first) << "the running worker's handle is kept";
  SetEvent(releaseWorker);
  WaitForSingleObject(first, 60000);
  EXPECT_TRUE(StartWorker(&SendManyScripts)) << "after it ended a new one may start";
  WaitForWorkerThreads();
  CloseHandle(releaseWorker);
}

}  // namespace
}  // namespace zir
