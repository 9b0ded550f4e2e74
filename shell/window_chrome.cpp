#include "window_chrome.h"

#include <string>

#include "engine/register/registration.h"
#include "installer_state.h"
#include "script_binding.h"
#include "shell_run.h"
#include "web_view_host.h"

namespace zir {

static LRESULT RunWorkerScript(WPARAM wParam, LPARAM lParam);
static void StartDragWhenOnTitleBar(HWND window, LPARAM lParam);

// Worker requests (scripts, shortcuts) being answered on the UI thread right now.
static int workerRequestDepth = 0;

LRESULT CALLBACK MessageCallback(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kMsgRunScript: {
      ++workerRequestDepth;
      LRESULT result = RunWorkerScript(wParam, lParam);
      --workerRequestDepth;
      return result;
    }
    case WM_LBUTTONDOWN:
      StartDragWhenOnTitleBar(window, lParam);
      return 0;
    case kMsgCreateShortcuts:
      ++workerRequestDepth;
      if (const ShellRun* run = State().run.get()) CreateInstallShortcuts(run->context());
      --workerRequestDepth;
      return 0;
    default:
      return 0;
  }
}

void RequestMainWindowClose() {
  if (HWND window = State().mainWindow) PostMessageW(window, kMsgDestroyMainWindow, 0, 0);
}

void CloseMainWindowWhenSafe(HWND window) {
  if (workerRequestDepth > 0) {
    PostMessageW(window, kMsgDestroyMainWindow, 0, 0);
    return;
  }
  DestroyWindow(window);
}

// kMsgRunScript: a worker's script, run here on the UI thread. Any wParam but
// 1 is swallowed without running anything.
static LRESULT RunWorkerScript(WPARAM wParam, LPARAM lParam) {
  if (wParam != 1 || !lParam) return 1;
  WebViewHost* host = State().webViewHost.get();
  if (!host || !host->GetView()) return 1;
  jsValue value = host->RunScript(reinterpret_cast<const char*>(lParam));
  return ScriptValueAsInt(host->GlobalExec(), value);
}

// The page draws its own title bar: a press on an element carrying the
// attribute "move" hands the window to the system's move loop.
static void StartDragWhenOnTitleBar(HWND window, LPARAM lParam) {
  if (IsZoomed(window)) return;
  WebViewHost* host = State().webViewHost.get();
  if (!host || !host->GetView()) return;
  unsigned x = static_cast<unsigned>(lParam) & 0xFFFF;
  unsigned y = static_cast<unsigned>(lParam) >> 16;
  std::string probe = std::string(kDragProbeScriptHead) + std::to_string(x) + "," + std::to_string(y) +
                      ").hasAttribute('move')";
  jsValue onTitleBar = host->RunScript(probe);
  if (!ScriptValueAsBool(host->GlobalExec(), onTitleBar)) return;
  ReleaseCapture();
  SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

}  // namespace zir
