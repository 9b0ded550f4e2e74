// Program entry of the installer: the application object with its service
// objects, the main window (its creation handler is the start-up, its
// destruction handler the shutdown) and the message loop.
#include <windows.h>

#include <memory>
#include <string>

#include "blobs.h"
#include "digest_service.h"
#include "dll_search.h"
#include "installer_state.h"
#include "shutdown.h"
#include "single_instance_lock.h"
#include "startup.h"
#include "text.h"
#include "unattended.h"
#include "web_view_host.h"
#include "window_chrome.h"

namespace zir {
namespace {

constexpr wchar_t kMainWindowClass[] = L"ZIRadazev";
constexpr wchar_t kMainWindowCaption[] = L"ZIRadazev";
constexpr int kMainWindowWidth = 640;
constexpr int kMainWindowHeight = 420;

// Refuses a damaged program (a build or a download that lost a part): a
// message box says which part, in place of a blank or unusable window. An
// unattended run shows no box; its exit code says it.
bool CarriedBlobsAreWhole(bool tellUser) {
  for (BlobId id : kAllBlobs) {
    std::string problem = BlobProblem(id, GetBlob(id).bytes());
    if (problem.empty()) continue;
    if (tellUser) ShowDamagedProgramMessage(BlobName(id), problem);
    return false;
  }
  return true;
}

// The window stays hidden until the page has loaded. Should the engine never
// report a finished load, the user is told and the program ends, instead of
// running on with nothing on screen.
void OnPageLoadTimeout(HWND window) {
  KillTimer(window, kPageLoadTimerId);
  if (State().pageInitialised) return;
  MessageBoxW(nullptr, L"安装界面无法显示（页面未能加载），安装程序将退出。\n请稍后重新运行 ZIRadazev.exe。",
              kMessageBoxCaption, MB_OK | MB_ICONERROR);
  DestroyWindow(window);
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      // -1 makes the system destroy the window, which runs the shutdown.
      return RunStartup(window) ? 0 : -1;
    case WM_TIMER:
      if (wParam == kPageLoadTimerId) OnPageLoadTimeout(window);
      return 0;
    case WM_CLOSE:
    case kMsgDestroyMainWindow:
      CloseMainWindowWhenSafe(window);
      return 0;
    case WM_DESTROY:
      ShutDown(State());
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

HWND CreateMainWindow(HINSTANCE instance) {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = &MainWindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  windowClass.lpszClassName = kMainWindowClass;
  if (!RegisterClassExW(&windowClass)) return nullptr;
  // Centred on the work area; the page draws its own title bar and border.
  RECT work = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  int x = work.left + (work.right - work.left - kMainWindowWidth) / 2;
  int y = work.top + (work.bottom - work.top - kMainWindowHeight) / 2;
  return CreateWindowExW(0, kMainWindowClass, kMainWindowCaption, WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX, x, y,
                         kMainWindowWidth, kMainWindowHeight, nullptr, nullptr, instance, nullptr);
}

}  // namespace
}  // namespace zir

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  using namespace zir;
  RestrictDllSearch();
  // Unattended: no window, no page, no web engine; the exit code says how
  // the run ended.
  const std::vector<std::u16string> arguments = ProcessArguments();
  const bool unattended = IsUnattendedCommandLine(arguments);
  if (!CarriedBlobsAreWhole(!unattended)) return unattended ? kExitDamagedProgram : 1;
  // Owned here for the life of the process; when WinMain returns, the web
  // view host destroys a view still left and frees its thunks, the lock lets
  // go and the digest service releases its crypto context.
  InstallerState state;
  state.digests = std::make_unique<DigestService>();
  state.instanceLock = std::make_unique<SingleInstanceLock>();
  if (unattended) return RunUnattended(state, arguments);
  // "/?", "/help" or anything else: the usage, and nothing else happens.
  if (!IsWindowedCommandLine(arguments)) return RefuseCommandLine(state, arguments, false);
  state.webViewHost = std::make_unique<WebViewHost>();

  // Start-up runs inside the window's creation; the window shows itself once
  // the page has loaded.
  if (CreateMainWindow(instance)) {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return 0;
}
