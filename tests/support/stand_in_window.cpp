#include "stand_in_window.h"

#include <atomic>
#include <thread>

#include "page_reporter.h"
#include "shell_messages.h"

namespace zir::test {

constexpr char kStandInWindowClass[] = "ZirStandInMainWindow";
// The pump looks at the worker's end at least this often.
constexpr DWORD kPumpWaitMs = 50;

static void DispatchQueued();

StandInWindow::StandInWindow(const CancelSignal* closing) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = &Proc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = kStandInWindowClass;
  RegisterClassA(&wc);  // fails harmlessly once the class exists
  // Message-only: nothing to show, and no round trip to the X server.
  hwnd_ = CreateWindowA(kStandInWindowClass, "ZIRadazev", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                        nullptr);
  SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  page_ = std::make_unique<PageReporter>(hwnd_, closing);
}

StandInWindow::~StandInWindow() {
  if (hwnd_) DestroyWindow(hwnd_);
}

std::function<void()> StandInWindow::ShortcutRequest() const {
  HWND window = hwnd_;
  return [window] { SendMessageA(window, kMsgCreateShortcuts, 0, 0); };
}

LRESULT CALLBACK StandInWindow::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<StandInWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcA(hwnd, msg, wp, lp);
  switch (msg) {
    case kMsgRunScript:
      if (wp == 1 && lp) {
        self->scripts_.emplace_back(reinterpret_cast<const char*>(lp));
        if (self->onScript) self->onScript(self->scripts_.back());
      }
      return 1;
    case kMsgCreateShortcuts:
      if (self->onShortcuts) self->onShortcuts();
      return 0;
    case WM_CLOSE:
      self->closeRequested_ = true;
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wp, lp);
  }
}

void StandInWindow::RunWorker(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
    PostMessageA(hwnd_, WM_NULL, 0, 0);
  });
  while (!done) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, kPumpWaitMs, QS_ALLINPUT);
    DispatchQueued();
  }
  worker.join();
  // The close request is posted just before the worker returns.
  DispatchQueued();
}

static void DispatchQueued() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
}

}  // namespace zir::test
