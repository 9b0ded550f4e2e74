// Window chrome and shutdown: the message callback's worker-script message
// and the shutdown's wait, which must answer workers that are still sending.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "installer_state.h"
#include "page_reporter.h"
#include "shell_messages.h"
#include "stand_in_window.h"
#include "window_chrome.h"
#include "worker_thread.h"

namespace zir {
namespace {

constexpr int kScriptsPerWorker = 50;

Reporter* workerPage = nullptr;
HANDLE releaseWorker = nullptr;

// A main window on this (the "UI") thread, whose scripts are recorded, and
// the application object whose worker and closing signal the shutdown uses.
class MainWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.mainWindow = window_.hwnd();
    workerPage = &window_.page();
  }
  void TearDown() override { workerPage = nullptr; }
  InstallerState state_;
  test::StandInWindow window_{&state_.closing};
};

// A worker's page messages, each answered before the next, as a run's page
// reporter sends them.
bool SendManyScripts() {
  for (int i = 0; i < kScriptsPerWorker; ++i) workerPage->Countdown(i);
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
  ASSERT_TRUE(state_.worker.Start(&SendManyScripts));
  // The UI thread goes straight into the wait, as the shutdown does: every
  // one of the worker's sends must still be answered, and the wait must end.
  state_.worker.WaitAnsweringSends();
  ASSERT_EQ(window_.scripts().size(), static_cast<size_t>(kScriptsPerWorker));
  EXPECT_EQ(window_.scripts().back(), CountdownScript(std::string(), kScriptsPerWorker - 1));
  EXPECT_EQ(state_.worker.handle(), nullptr);
}

TEST_F(MainWindowFixture, OnceClosingWorkersNoLongerWaitOnTheUiThread) {
  state_.closing.Set();
  ASSERT_TRUE(state_.worker.Start(&SendManyScripts));
  // Not pumping at all: the worker must end on its own.
  EXPECT_EQ(WaitForSingleObject(state_.worker.handle(), 60000), WAIT_OBJECT_0);
  EXPECT_TRUE(window_.scripts().empty());
  state_.worker.WaitAnsweringSends();
}

TEST_F(MainWindowFixture, ASecondRequestWhileTheWorkerRunsIsIgnored) {
  releaseWorker = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(state_.worker.Start(&WaitUntilReleased));
  HANDLE first = state_.worker.handle();
  EXPECT_FALSE(state_.worker.Start(&WaitUntilReleased));
  EXPECT_EQ(state_.worker.handle(), first) << "the running worker's handle is kept";
  SetEvent(releaseWorker);
  WaitForSingleObject(first, 60000);
  EXPECT_TRUE(state_.worker.Start(&SendManyScripts)) << "after it ended a new one may start";
  state_.worker.WaitAnsweringSends();
  CloseHandle(releaseWorker);
}

}  // namespace
}  // namespace zir
