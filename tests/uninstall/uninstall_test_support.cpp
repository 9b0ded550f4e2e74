#include "uninstall_test_support.h"

#include <tlhelp32.h>

#include <atomic>
#include <thread>

#include "shell_messages.h"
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

bool WaitForStartedCommands(DWORD timeoutMs) {
  std::vector<UniqueHandle> commands;
  {
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = snapshot ? Process32FirstW(snapshot.get(), &entry) : FALSE; more;
         more = Process32NextW(snapshot.get(), &entry)) {
      if (entry.th32ParentProcessID != GetCurrentProcessId() || lstrcmpiW(entry.szExeFile, L"cmd.exe") != 0) continue;
      // One that ended since the snapshot cannot be opened: nothing to wait for.
      if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID)) commands.emplace_back(process);
    }
  }
  for (const UniqueHandle& command : commands)
    if (WaitForSingleObject(command.get(), timeoutMs) != WAIT_OBJECT_0) return false;
  return true;
}


}  // namespace zir::test
