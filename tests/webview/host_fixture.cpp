// Host fixture: a 640x420 layered window with a transparent view over the
// real engine (node.dll beside this program), showing a test page with a
// blue box inset 40 px (the margin is see-through, but for a half-transparent
// green square in it), a button that calls the
// bound function hostEcho and three inputs. A magenta backdrop window lies
// under it so a screenshot tells a see-through margin from a black one.
//
// It reports to status.txt in the current folder, one line per finding,
// and ends when quit.txt appears there. Usage: host_fixture.exe <tag>
// (the tag names the temporary folder, so the browser can be found by it).
#include <windows.h>

#include <cstdio>
#include <string>

#include "engine_binding.h"
#include "script_binding.h"
#include "text.h"
#include "web_view_host.h"

using namespace zir;

namespace {

constexpr int kLeft = 100, kTop = 100, kWidth = 640, kHeight = 420;
constexpr UINT kMsgLoaded = WM_APP + 1;
constexpr UINT kMsgSwallowed = WM_APP + 7;
constexpr UINT_PTR kPollTimer = 1;
constexpr UINT kPollMs = 150;

const char kPage[] = R"PAGE(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>fixture</title>
<style>
html, body { margin: 0; padding: 0; background: transparent; width: 640px; height: 420px; overflow: hidden; }
#box { position: absolute; left: 40px; top: 40px; width: 560px; height: 340px; background: rgb(32, 96, 192); }
#btn { position: absolute; left: 20px; top: 20px; width: 200px; height: 60px; background: rgb(240, 200, 0); border: 0; }
input { position: absolute; left: 20px; width: 200px; height: 28px; font-size: 16px; }
#half { position: absolute; left: 5px; top: 200px; width: 30px; height: 30px; background: rgba(0, 255, 0, 0.5); }
#a { top: 120px; } #b { top: 160px; } #c { top: 200px; }
</style></head>
<body><div id="half"></div><div id="box">
<button id="btn" onclick="hostEcho('clicked:' + (6 * 7))">press</button>
<input id="a"><input id="b"><input id="c">
</div></body></html>)PAGE";

WebViewHost g_host;
HWND g_window = nullptr;
HWND g_backdrop = nullptr;
WNDPROC g_ownProc = nullptr;
bool g_ownProcSawSwallowed = false;
bool g_ownProcSawAfterDestroy = false;
std::string g_lastInputs;
FILE* g_status = nullptr;

void Report(const std::string& line) {
  std::fprintf(g_status, "%s\n", line.c_str());
  std::fflush(g_status);
}

LRESULT CALLBACK OwnWindowProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == kMsgSwallowed) g_ownProcSawSwallowed = true;
  if (m == WM_APP + 9) g_ownProcSawAfterDestroy = true;
  if (m == kMsgLoaded) {
    // posted by the loading-finished handler; handled in the main loop
  }
  return DefWindowProcW(w, m, wp, lp);
}

LRESULT CALLBACK BackdropProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    HBRUSH magenta = CreateSolidBrush(RGB(255, 0, 255));
    FillRect(dc, &ps.rcPaint, magenta);
    DeleteObject(magenta);
    EndPaint(w, &ps);
    return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}

LRESULT CALLBACK SwallowOne(HWND, UINT m, WPARAM, LPARAM) { return m == kMsgSwallowed ? 1 : 0; }

jsValue __stdcall HostEcho(jsExecState state) {
  Report("BOUND " + ScriptArgumentText(state, 0));
  return ScriptUndefined();
}

void __stdcall LoadingFinished(wkeWebView, void*, wkeString, int result, wkeString) {
  PostMessageW(g_window, kMsgLoaded, static_cast<WPARAM>(result), 0);
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

void CheckHitTest() {
  g_host.SetResizeBorder(true);
  struct Case {
    int x, y;
    LRESULT code;
  };
  const Case cases[] = {{637, 210, HTRIGHT}, {632, 412, HTBOTTOMRIGHT}, {320, 2, HTTOP},
                        {2, 210, HTLEFT},    {2, 2, HTTOPLEFT},         {320, 210, HTCLIENT}};
  std::string wrong;
  for (const Case& c : cases) {
    LRESULT got = SendMessageW(g_window, WM_NCHITTEST, 0, MAKELPARAM(kLeft + c.x, kTop + c.y));
    if (got != c.code) wrong += " " + std::to_string(c.x) + "," + std::to_string(c.y) + "=" +
                                std::to_string(got);
  }
  g_host.SetResizeBorder(false);
  Report("HITTEST " + (wrong.empty() ? std::string("ok") : wrong));
}

void CheckPageLoaded(int result) {
  Report("LOADED " + std::to_string(result));
  jsExecState global = g_host.GlobalExec();
  Report("SCRIPT_INT " + std::to_string(ScriptValueAsInt(global, g_host.RunScript("return 6*7"))));
  Report("SCRIPT_BOOL " + std::to_string(ScriptValueAsBool(global, g_host.RunScript("return 1<2"))) +
         std::to_string(ScriptValueAsBool(global, g_host.RunScript("return 2<1"))));
  // "中" in code page 936 goes in and must come back as the same bytes.
  std::string text = ScriptValueAsText(global, g_host.RunScript("return 'ab' + '\xD6\xD0' + 3"));
  Report("SCRIPT_TEXT " + Hex(text));
  Report("SCRIPT_TITLE " + ScriptValueAsText(global, g_host.RunScript("return document.title")));

  // One view per host: a second Create fails and the first view stays.
  bool second = g_host.Create(g_window, true, false);
  Report("SECOND_CREATE " + std::to_string(second));
  Report("FIRST_VIEW_WORKS " +
         std::to_string(ScriptValueAsInt(global, g_host.RunScript("return 40+2")) == 42));

  g_host.SetMessageCallback(&SwallowOne);
  LRESULT swallowed = SendMessageW(g_window, kMsgSwallowed, 0, 0);
  g_host.SetMessageCallback(nullptr);
  Report("CALLBACK_STOPS " + std::to_string(swallowed == 1 && !g_ownProcSawSwallowed));

  // A few thin operations against the real engine.
  Report("URL_EMPTY " + std::to_string(g_host.GetUrl().empty()));
  Report("TITLE " + g_host.GetTitle());
  int marker = 0;
  g_host.SetUserKeyValue("fixture", &marker);
  Report("USER_VALUE " + std::to_string(g_host.GetUserKeyValue("fixture") == &marker));
  Report("MAIN_FRAME " + std::to_string(g_host.IsMainFrame(g_host.MainFrame())));
  std::string bmp = g_host.Snapshot();
  Report("SNAPSHOT " + std::to_string(bmp.size()) + " " + bmp.substr(0, 2) + " " +
         std::to_string(g_host.GetWidth()) + "x" + std::to_string(g_host.GetHeight()));

  CheckHitTest();
  Report("READY " + std::to_string(kLeft) + " " + std::to_string(kTop));
}

void Poll() {
  jsExecState global = g_host.GlobalExec();
  std::string inputs = ScriptValueAsText(
      global, g_host.RunScript("var v = ['a','b','c'].map(function (i) { return "
                               "document.getElementById(i).value; }); return v.join('|') + ' ' + "
                               "(document.activeElement ? document.activeElement.id : '');"));
  if (inputs != g_lastInputs) {
    g_lastInputs = inputs;
    Report("INPUTS " + inputs);
  }
}

void Shutdown() {
  KillTimer(g_window, kPollTimer);
  g_host.Destroy();
  bool procBack =
      reinterpret_cast<WNDPROC>(GetWindowLongPtrW(g_window, GWLP_WNDPROC)) == g_ownProc;
  bool propGone = GetPropW(g_window, L"wkeEThis") == nullptr;
  SendMessageW(g_window, WM_APP + 9, 0, 0);
  Report("DESTROY_RESTORES " +
         std::to_string(procBack && propGone && g_ownProcSawAfterDestroy && !g_host.GetView()));
  DestroyWindow(g_window);
  DestroyWindow(g_backdrop);
  PostQuitMessage(0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  g_status = _wfopen(L"status.txt", L"wb");
  if (!g_status) return 2;
  // The engine puts its browser profile in TEMP: a tagged folder lets the
  // test find that browser by name afterwards.
  if (argc > 1) {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    std::wstring temp = std::wstring(base) + argv[1];
    CreateDirectoryW(temp.c_str(), nullptr);
    SetEnvironmentVariableW(L"TMP", temp.c_str());
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring folder(self);
  folder.resize(folder.find_last_of(L'\\') + 1);
  if (!EngineLoadLibrary(folder + kEngineFileName)) {
    Report("ENGINE_MISSING");
    return 3;
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW backdrop = {};
  backdrop.lpfnWndProc = &BackdropProc;
  backdrop.hInstance = instance;
  backdrop.lpszClassName = L"ZirFixtureBackdrop";
  RegisterClassW(&backdrop);
  g_backdrop = CreateWindowExW(0, L"ZirFixtureBackdrop", L"backdrop", WS_POPUP | WS_VISIBLE,
                               kLeft - 20, kTop - 20, kWidth + 40, kHeight + 40, nullptr, nullptr,
                               instance, nullptr);

  WNDCLASSW wc = {};
  wc.lpfnWndProc = &OwnWindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.lpszClassName = L"ZirFixtureHost";
  RegisterClassW(&wc);
  g_window = CreateWindowExW(0, L"ZirFixtureHost", L"fixture", WS_POPUP, kLeft, kTop, kWidth,
                             kHeight, nullptr, nullptr, instance, nullptr);
  g_ownProc = &OwnWindowProc;
  if (!g_host.Create(g_window, true, false)) {
    Report("CREATE_FAILED");
    return 4;
  }
  Report("CREATED layered=" +
         std::to_string((GetWindowLongW(g_window, GWL_EXSTYLE) & WS_EX_LAYERED) != 0));
  g_host.BindScriptFunction("hostEcho", &HostEcho, 1);
  g_host.OnLoadingFinished(&LoadingFinished, nullptr);
  g_host.LoadHtml(Utf8ToLocal(kPage));
  ShowWindow(g_window, SW_SHOWNORMAL);
  SetForegroundWindow(g_window);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == g_window && msg.message == kMsgLoaded) {
      CheckPageLoaded(static_cast<int>(msg.wParam));
      SetTimer(g_window, kPollTimer, kPollMs, nullptr);
      continue;
    }
    if (msg.hwnd == g_window && msg.message == WM_TIMER && msg.wParam == kPollTimer) {
      if (GetFileAttributesW(L"quit.txt") != INVALID_FILE_ATTRIBUTES) {
        Shutdown();
      } else {
        Poll();
      }
      continue;
    }
    // Dialog-style navigation, as many programs' loops do: the host's Tab
    // hook must still get Tab to the page.
    if (IsDialogMessageW(g_window, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  Report("EXIT");
  std::fclose(g_status);
  return 0;
}
