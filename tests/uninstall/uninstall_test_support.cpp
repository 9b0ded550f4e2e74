#include "uninstall_test_support.h"

#include <atomic>
#include <thread>

#include "installer_state.h"
#include "process_utils.h"
#include "text.h"

namespace zir::test {

constexpr char kFakeWindowClass[] = "ZirUninstallTestWindow";

ScratchFolder::ScratchFolder(const std::string& tag) {
  static std::atomic<int> counter{0};
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  path_ = EnsureTrailingBackslash(temp) + "zir-" + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(counter++) + "\\";
  RemoveFolderTree(path_);
  CreateDirectoryA(StripTrailingBackslash(path_).c_str(), nullptr);
}

ScratchFolder::~ScratchFolder() { RemoveFolderTree(path_); }

PrivateCurrentUser::PrivateCurrentUser() {
  keyPath_ = "Software\\ZirTests\\user-" + std::to_string(GetCurrentProcessId());
  if (RegCreateKeyExA(HKEY_CURRENT_USER, keyPath_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.put(),
                      nullptr) != ERROR_SUCCESS)
    return;
  active_ = RegOverridePredefKey(HKEY_CURRENT_USER, key_.get()) == ERROR_SUCCESS;
}

PrivateCurrentUser::~PrivateCurrentUser() {
  if (active_) RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  key_.reset();
  RegDeleteTreeA(HKEY_CURRENT_USER, keyPath_.c_str());
  RegDeleteKeyA(HKEY_CURRENT_USER, keyPath_.c_str());
}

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

StartedPrograms::~StartedPrograms() {
  for (auto& [id, handle] : started_) {
    if (WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) TerminateProcess(handle, 0);
    WaitForSingleObject(handle, 5000);
    CloseHandle(handle);
  }
}

int32_t StartedPrograms::Start(const std::string& program) {
  PROCESS_INFORMATION pi{};
  int32_t id = StartProcess(program, "\"" + program + "\"", SW_HIDE, false, std::string(), nullptr, &pi);
  if (id > 0) {
    CloseHandle(pi.hThread);
    started_.emplace_back(id, pi.hProcess);
  }
  return id;
}

bool StartedPrograms::IsRunning(int32_t id) const {
  for (const auto& [pid, handle] : started_)
    if (pid == id) return WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
  return false;
}

bool StartedPrograms::WaitEnded(int32_t id, DWORD timeoutMs) const {
  for (const auto& [pid, handle] : started_)
    if (pid == id) return WaitForSingleObject(handle, timeoutMs) == WAIT_OBJECT_0;
  return false;
}

std::string TestBinaryFolder() {
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  return ParentFolder(self);
}

bool PlaceWaiter(const std::string& path) {
  EnsureFolderFor(path);
  return CopyFileA((TestBinaryFolder() + ZIR_TEST_WAITER).c_str(), path.c_str(), FALSE) != FALSE;
}

bool WriteText(const std::string& path, const std::string& text) {
  EnsureFolderFor(path);
  return WriteWholeFile(path, text);
}

bool FileExists(const std::string& path) { return PathExists(path); }

std::string L(const char* utf8) { return Utf8ToLocal(utf8); }

}  // namespace zir::test
