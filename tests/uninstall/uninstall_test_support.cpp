#include "uninstall_test_support.h"

#include <atomic>
#include <thread>

#include "window_messages.h"
#include "process_utils.h"
#include "text.h"

namespace zir::test {

constexpr char kFakeWindowClass[] = "ZirUninstallTestWindow";

FakeMainWindow::FakeMainWindow() {
  WNDCLASSA wc{};
  wc.lpfnWndProc = Proc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = kFakeWindowClass;
  RegisterClassA(&wc);
  hwnd_ = CreateWindowA(kFakeWindowClass, "ZIRadazev", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance,
                        nullptr);
  SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

FakeMainWindow::~FakeMainWindow() {
  if (hwnd_) DestroyWindow(hwnd_);
}

LRESULT CALLBACK FakeMainWindow::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<FakeMainWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (self && msg == kMsgRunScript) {
    if (wp == 1) {
      self->scripts_.emplace_back(reinterpret_cast<const char*>(lp));
      if (self->onScript) self->onScript(self->scripts_.back());
    }
    return 1;
  }
  if (self && msg == WM_CLOSE) {
    self->closeRequested_ = true;
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

void FakeMainWindow::RunWorker(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
    PostMessageA(hwnd_, WM_NULL, 0, 0);
  });
  while (!done) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
  }
  worker.join();
  // The close request is posted just before the worker returns.
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

bool PlaceWaiter(const std::string& path) { return PlaceTestProgram(ZIR_TEST_WAITER, path); }

bool WriteText(const std::string& path, const std::string& text) {
  EnsureFolderFor(path);
  return WriteWholeFile(path, text).ok();
}

bool FileExists(const std::string& path) { return PathExists(path); }


}  // namespace zir::test
