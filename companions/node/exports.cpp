// The exported calls. Every one runs on the host's UI thread, checks the
// handles it is given, and answers an empty result rather than failing.
#include <windows.h>

#include <cmath>
#include <string>

#include "engine.h"
#include "engine_abi.h"
#include "input_events.h"

// Turns plain C calls from the host into browser protocol commands and answers from the engine's
// records. A view handle is checked first; commands that change the page are then sent in order
// without waiting, while calls that need a value first wait for earlier commands to reach the page
// and then block until the answer or a timeout. Load results do not come back from the load calls:
// they arrive as queued events that set the view's flags and fire the registered callbacks.
// Returned text pointers belong to the view, string or value they were read from.
#define NODE_API extern "C" __declspec(dllexport)

using node::Engine;
using node::Json;
using node::JsonObject;
using node::JsonQuote;
using node::ValueTable;
using node::Values;
using node::WebView;

// A script run waits for its answer; a page that hangs must not hang the
// host for ever.
constexpr DWORD kScriptTimeoutMs = 10000;
// Applies to the size and caret questions. They block the UI thread, and when time runs out the
// caller keeps its zeros.
constexpr DWORD kQueryTimeoutMs = 3000;
// When this passes, wkePaint falls back to the last frame held in the view's surface.
constexpr DWORD kSnapshotTimeoutMs = 10000;
// A context menu message following a right click at the same place within
// this time is the same gesture: the browser already sent the page its event.
constexpr DWORD kContextMenuPairMs = 1000;

// A handle may be stale, so the exports touch a view only through the pointer this gives back,
// after testing it for null.
static WebView* Live(wkeWebView view) { return Engine::Get().Live(view); }
// Null becomes an empty string, since wcslen must not be given null; other text has to end in a
// zero.
static std::string Utf8Of(const wchar_t* text) { return text ? node::Utf16ToUtf8(text, wcslen(text)) : std::string(); }
static bool QueryNumbers(WebView* view, const std::string& expression, double* out, size_t count);
static void Register(wkeWebView view, node::EventKind kind, void* callback, void* param);
static void LoadUrl(WebView* view, const std::string& url);
static void RequestCursor(WebView* view, int x, int y);
static LPCSTR CursorResource(int kind);
static bool IsUrl(const std::wstring& text);
static void EditorCommand(wkeWebView view, const char* command);

// ---- set-up ----------------------------------------------------------------

NODE_API void __cdecl wkeInitialize() { Engine::Get().Initialize(); }
// The settings record is not read, so both ways of starting are the same.
NODE_API void __cdecl wkeInitializeEx(const void*) { Engine::Get().Initialize(); }
NODE_API bool __cdecl wkeIsInitialize() { return Engine::Get().IsInitialized(); }

NODE_API void __cdecl wkeFinalize() { Engine::Get().Finalize(); }

// ---- views -----------------------------------------------------------------

NODE_API wkeWebView __cdecl wkeCreateWebView() { return Engine::Get().CreateView(); }

NODE_API void __cdecl wkeDestroyWebView(wkeWebView view) {
  if (WebView* v = Live(view)) Engine::Get().DestroyView(v);
}

// The window is only remembered, for wkeGetHostHWND and wkeMoveToCenter. Null is accepted and
// makes the latter do nothing.
NODE_API void __cdecl wkeSetHandle(wkeWebView view, HWND window) {
  if (WebView* v = Live(view)) v->host = window;
}

NODE_API HWND __cdecl wkeGetHostHWND(wkeWebView view) {
  WebView* v = Live(view);
  return v ? v->host : nullptr;
}

NODE_API void __cdecl wkeSetTransparent(wkeWebView view, bool transparent) {
  WebView* v = Live(view);
  if (!v) return;
  v->transparent = transparent;
  // Without an override the page's canvas is white; a see-through one keeps
  // the per-pixel alpha of everything the page leaves unpainted.
  Engine::Get().SendOrdered(v, "Emulation.setDefaultBackgroundColorOverride",
                            transparent ? "{\"color\":{\"r\":0,\"g\":0,\"b\":0,\"a\":0}}" : "{}");
}

NODE_API void __cdecl wkeResize(wkeWebView view, int width, int height) {
  WebView* v = Live(view);
  // A minimised window can report a size of zero. It is ignored, so the surface and the page's
  // layout keep their last real size.
  if (!v || width <= 0 || height <= 0) return;
  // The bits test lets the first call through even when the size already matches, because no
  // surface has been made yet.
  if (width == v->width && height == v->height && v->bits) return;
  // The surface comes first: if it cannot be made, the browser is not told the new size and goes
  // on drawing for the old one.
  if (!v->MakeSurface(width, height)) return;
  Engine& engine = Engine::Get();
  // A scale of 1 makes one page unit one surface pixel, so mouse positions and the caret box need
  // no conversion.
  engine.SendOrdered(v, "Emulation.setDeviceMetricsOverride",
                     JsonObject().Int("width", width).Int("height", height).Num("deviceScaleFactor", 1)
                         .Bool("mobile", false).Text());
  engine.RequestResizedFrame(v);
}

NODE_API int __cdecl wkeGetWidth(wkeWebView view) {
  WebView* v = Live(view);
  return v ? v->width : 0;
}

NODE_API int __cdecl wkeGetHeight(wkeWebView view) {
  WebView* v = Live(view);
  return v ? v->height : 0;
}

// Asks the page and blocks for the answer. Root and body are both measured because either may be
// the one that overflows; the larger counts. A dead view or an unanswered question gives 0.
NODE_API int __cdecl wkeGetContentWidth(wkeWebView view) {
  double n = 0;
  WebView* v = Live(view);
  if (v) QueryNumbers(v, "[Math.max(document.documentElement.scrollWidth,document.body?document.body.scrollWidth:0)]", &n, 1);
  return static_cast<int>(n);
}

NODE_API int __cdecl wkeGetContentHeight(wkeWebView view) {
  double n = 0;
  WebView* v = Live(view);
  if (v) QueryNumbers(v, "[Math.max(document.documentElement.scrollHeight,document.body?document.body.scrollHeight:0)]", &n, 1);
  return static_cast<int>(n);
}

NODE_API void __cdecl wkeMoveToCenter(wkeWebView view) {
  WebView* v = Live(view);
  if (!v || !v->host) return;
  RECT r;
  if (!GetWindowRect(v->host, &r)) return;
  MONITORINFO mi{};
  // GetMonitorInfoW fails unless the size field is set beforehand.
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(MonitorFromWindow(v->host, MONITOR_DEFAULTTONEAREST), &mi)) return;
  int w = r.right - r.left, h = r.bottom - r.top;
  // Centres within the work area, which leaves out the taskbar. With a work area from 1920 to 3840
  // and a window 800 wide, x is 1920 + (1920 - 800) / 2 = 2480. A window larger than the area
  // overhangs equally on both sides.
  int x = mi.rcWork.left + (mi.rcWork.right - mi.rcWork.left - w) / 2;
  int y = mi.rcWork.top + (mi.rcWork.bottom - mi.rcWork.top - h) / 2;
  SetWindowPos(v->host, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---- frames ----------------------------------------------------------------

NODE_API void __cdecl wkeOnPaintUpdated(wkeWebView view, wkePaintUpdatedCallback callback, void* param) {
  Register(view, node::EventKind::PaintUpdated, reinterpret_cast<void*>(callback), param);
}

NODE_API void __cdecl wkeRepaintIfNeeded(wkeWebView view) {
  if (WebView* v = Live(view)) Engine::Get().DeliverFrame(v);
}

// Lent, not given: the view keeps ownership, so the host must not delete the device context.
NODE_API HDC __cdecl wkeGetViewDC(wkeWebView view) {
  WebView* v = Live(view);
  return v ? v->dc.get() : nullptr;
}

NODE_API void __cdecl wkePaint(wkeWebView view, void* bits, int pitch) {
  WebView* v = Live(view);
  if (!v || !bits) return;
  // The pitch is in bytes. Zero or less means tightly packed rows of four-byte pixels, so a view
  // 100 wide uses 400. The host's buffer must hold pitch times the view's height.
  if (pitch <= 0) pitch = v->width * 4;
  // Taken fresh, so a resize just before is already in the picture. The
  // view's own surface is left alone: it holds what the host was shown.
  Engine& engine = Engine::Get();
  // Waits until the commands already sent have reached the page; otherwise the picture could show
  // the state before them.
  engine.Barrier(v);
  Json result;
  node::Frame frame;
  std::vector<uint8_t> png;
  // Each step runs only if the one before succeeded, so frame is filled whenever shot is true and
  // is not read otherwise.
  bool shot = engine.CallSync(v, "Page.captureScreenshot", "{\"format\":\"png\"}", &result, kSnapshotTimeoutMs) &&
              node::Base64Decode(result["data"].Str(), &png) &&
              node::DecodePng(png, node::PngAlpha::Straight, &frame);
  for (int y = 0; y < v->height; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(static_cast<char*>(bits) + size_t(y) * pitch);
    if (!shot) {
      // No fresh picture could be had, so the host gets the last frame instead of an untouched
      // buffer.
      memcpy(row, v->bits + size_t(y) * v->width, size_t(v->width) * 4);
      continue;
    }
    for (int x = 0; x < v->width; ++x) {
      // The picture can differ in size from the view. Pixels beyond its edge become 0, fully
      // transparent, instead of being read past the end of the frame.
      row[x] = x < frame.width && y < frame.height ? frame.pixels[size_t(y) * frame.width + x] : 0;
    }
  }
}

// ---- input -----------------------------------------------------------------

NODE_API bool __cdecl wkeFireMouseEvent(wkeWebView view, unsigned message, int x, int y, unsigned flags) {
  WebView* v = Live(view);
  if (!v) return false;
  std::string params = node::MouseEventParams(v, message, x, y, flags);
  // Empty parameters mean the message has no mouse event to match, and false tells the host it was
  // not taken.
  if (params.empty()) return false;
  // Remembered for wkeFireContextMenuEvent, which uses time and place to tell whether a menu
  // message belongs to this press.
  if (message == WM_RBUTTONDOWN) {
    v->lastRightPressTick = GetTickCount();
    v->lastRightX = x;
    v->lastRightY = y;
  }
  // A non-zero id says only that the command was sent, not that the page handled the event.
  bool sent = Engine::Get().SendOrdered(v, "Input.dispatchMouseEvent", params) != 0;
  // The answer comes later and is used by the next WM_SETCURSOR, so the mouse move itself does not
  // wait for it.
  if (message == WM_MOUSEMOVE) RequestCursor(v, x, y);
  return sent;
}

NODE_API bool __cdecl wkeFireMouseWheelEvent(wkeWebView view, int x, int y, int delta, unsigned flags) {
  WebView* v = Live(view);
  return v && Engine::Get().SendOrdered(v, "Input.dispatchMouseEvent", node::WheelEventParams(x, y, delta, flags)) != 0;
}

NODE_API bool __cdecl wkeFireContextMenuEvent(wkeWebView view, int x, int y, unsigned flags) {
  WebView* v = Live(view);
  if (!v) return false;
  // A tick of 0 means no press is waiting. The unsigned subtraction stays right when the tick
  // count wraps: a press at 0xFFFFFFF0 and a menu at 0x10 are 32 ms apart. An x of -1 carries no
  // position, so time alone decides there.
  bool sameGesture = v->lastRightPressTick && GetTickCount() - v->lastRightPressTick < kContextMenuPairMs &&
                     (x == -1 || (x == v->lastRightX && y == v->lastRightY));
  // Cleared whatever the outcome, so one press can absorb only one menu message and a second one
  // reaches the page.
  v->lastRightPressTick = 0;
  if (sameGesture) return true;  // the right click has already given the page its event
  // Keyboard-invoked (x, y = -1): the menu belongs to the focused element.
  std::string script =
      "(function(x,y){var e=x<0||y<0?(document.activeElement||document.body):document.elementFromPoint(x,y);"
      "if(!e)return;var r=e.getBoundingClientRect();if(x<0||y<0){x=r.left;y=r.top;}"
      "e.dispatchEvent(new MouseEvent('contextmenu',{bubbles:true,cancelable:true,composed:true,"
      "clientX:x,clientY:y,button:2,buttons:0}));})(" +
      std::to_string(x) + "," + std::to_string(y) + ")";
  (void)flags;
  return Engine::Get().SendOrdered(v, "Runtime.evaluate", JsonObject().Str("expression", script).Text()) != 0;
}

// A raw key-down carries no text. The character follows through wkeFireKeyPressEvent, so typing
// needs both calls.
NODE_API bool __cdecl wkeFireKeyDownEvent(wkeWebView view, unsigned virtualKey, unsigned flags, bool systemKey) {
  WebView* v = Live(view);
  return v && Engine::Get().SendOrdered(v, "Input.dispatchKeyEvent",
                                        node::KeyEventParams("rawKeyDown", virtualKey, flags, systemKey)) != 0;
}

NODE_API bool __cdecl wkeFireKeyUpEvent(wkeWebView view, unsigned virtualKey, unsigned flags, bool systemKey) {
  WebView* v = Live(view);
  return v && Engine::Get().SendOrdered(v, "Input.dispatchKeyEvent",
                                        node::KeyEventParams("keyUp", virtualKey, flags, systemKey)) != 0;
}

NODE_API bool __cdecl wkeFireKeyPressEvent(wkeWebView view, unsigned charCode, unsigned flags, bool systemKey) {
  WebView* v = Live(view);
  if (!v) return false;
  // Characters outside the basic plane arrive as two calls: U+1F600 comes as 0xD83D, then 0xDE00.
  // The view is passed in so that the first half can wait there for the second.
  std::string params = node::CharEventParams(v, charCode, flags, systemKey);
  if (params.empty()) return true;  // first half of a pair: taken, sent with the second
  return Engine::Get().SendOrdered(v, "Input.dispatchKeyEvent", params) != 0;
}

// WM_SETCURSOR is the one message handled; false leaves any other to the host's own processing.
NODE_API bool __cdecl wkeFireWindowsMessage(wkeWebView view, HWND window, unsigned message, WPARAM wParam,
                                            LPARAM lParam, LRESULT* result) {
  WebView* v = Live(view);
  if (!v) return false;
  if (message == WM_SETCURSOR) {
    // Only over the client area: the frame's edges keep their own cursors.
    if (LOWORD(lParam) != HTCLIENT) return false;
    // The kind is the last one the page reported, read atomically because the answer is stored
    // outside this call. These are shared system cursors, so nothing has to be destroyed.
    SetCursor(LoadCursorA(nullptr, CursorResource(v->channel->cursor.load())));
    if (result) *result = TRUE;
    return true;
  }
  (void)window;
  (void)wParam;
  return false;
}

NODE_API void __cdecl wkeSetFocus(wkeWebView view) {
  WebView* v = Live(view);
  if (!v) return;
  v->focused = true;
  // A page without a real window would otherwise count as unfocused, and carets and focus styles
  // depend on that.
  Engine::Get().SendOrdered(v, "Emulation.setFocusEmulationEnabled", "{\"enabled\":true}");
}

NODE_API void __cdecl wkeKillFocus(wkeWebView view) {
  WebView* v = Live(view);
  if (!v) return;
  // The page keeps its focused element, as a window that loses the focus
  // keeps it for its return; a headless page has no window focus to lose.
  v->focused = false;
}

// In editable content the selection's own rectangle is used if it has a height. Otherwise the
// focused element's box stands in, with one line centred in it: top 100, height 40 and line height
// 20 give y = 100 + 20 / 2 = 110. No focused element or no answer gives an empty rectangle.
NODE_API wkeRect __cdecl wkeGetCaretRect(wkeWebView view) {
  wkeRect rect{0, 0, 0, 0};
  WebView* v = Live(view);
  if (!v) return rect;
  double n[4] = {0, 0, 0, 0};
  // The caret of an input or text area is not exposed to scripts; its box's
  // left edge with the height of one line stands for it.
  const char* expression =
      "(function(){var e=document.activeElement;if(!e||e===document.body||e===document.documentElement)return [0,0,0,0];"
      "var s=window.getSelection();if(e.isContentEditable&&s&&s.rangeCount){var q=s.getRangeAt(0).getBoundingClientRect();"
      "if(q.height)return [q.left,q.top,Math.max(1,q.width),q.height];}"
      "var r=e.getBoundingClientRect(),c=getComputedStyle(e),l=parseFloat(c.lineHeight)||parseFloat(c.fontSize)*1.2||r.height;"
      "var h=Math.min(r.height,l);return [r.left+(parseFloat(c.paddingLeft)||0)+(parseFloat(c.borderLeftWidth)||0),"
      "r.top+(r.height-h)/2,1,h];})()";
  // Page coordinates can be fractional, and rounding keeps the caret nearest its true place: 19.6
  // becomes 20, where a plain cast would give 19.
  if (QueryNumbers(v, expression, n, 4)) {
    rect.x = static_cast<int>(std::lround(n[0]));
    rect.y = static_cast<int>(std::lround(n[1]));
    rect.w = static_cast<int>(std::lround(n[2]));
    rect.h = static_cast<int>(std::lround(n[3]));
  }
  return rect;
}

// May lag behind the mouse, since it holds the last answer and not the result of a new question.
NODE_API int __cdecl wkeGetCursorInfoType(wkeWebView view) {
  WebView* v = Live(view);
  return v ? v->channel->cursor.load() : 0;
}

// ---- pages -----------------------------------------------------------------

NODE_API void __cdecl wkeLoadHTMLW(wkeWebView view, const wchar_t* html) {
  WebView* v = Live(view);
  if (!v) return;
  // Set before the command goes out, so wkeIsLoading is true as soon as this call returns and no
  // old result remains visible.
  v->loading = true;
  v->loadSucceeded = v->loadFailed = v->documentReady = false;
  v->url.clear();  // the page is text: no file and no URL
  Engine& engine = Engine::Get();
  std::string session = v->sessionId;
  std::string params = JsonObject().Str("frameId", v->frameId).Str("html", Utf8Of(html)).Text();
  // The lambda keeps the session id, because the view may be destroyed before the answer comes.
  // Success needs no action here: the page's own load event reports it.
  int id = engine.SendOrdered(v, "Page.setDocumentContent", params, [session](const Json& answer) {
    if (answer.IsObject() && answer["error"].IsNull()) return;
    Json reason;
    Json::Parse("{\"reason\":\"the page could not be loaded\"}", &reason);
    Engine::Get().QueueEvent(session, "node.loadFailed", std::move(reason));
  });
  // An id of 0 means nothing was sent and no answer will come. The failure is queued here so that
  // loading still ends and the host's finish callback still runs.
  if (!id) {
    Json reason;
    Json::Parse("{\"reason\":\"the engine is not connected\"}", &reason);
    engine.QueueEvent(session, "node.loadFailed", std::move(reason));
  }
}

NODE_API void __cdecl wkeLoadURLW(wkeWebView view, const wchar_t* url) {
  if (WebView* v = Live(view)) LoadUrl(v, Utf8Of(url));
}

NODE_API void __cdecl wkeLoadURL(wkeWebView view, const char* url) {
  if (WebView* v = Live(view)) LoadUrl(v, url ? url : "");
}

NODE_API void __cdecl wkeLoadW(wkeWebView view, const wchar_t* urlOrHtml) {
  if (!urlOrHtml) return;
  // Text that does not begin with a known scheme is taken as markup, so "example.com" is shown as
  // words and not opened as an address.
  if (IsUrl(urlOrHtml)) {
    wkeLoadURLW(view, urlOrHtml);
  } else {
    wkeLoadHTMLW(view, urlOrHtml);
  }
}

NODE_API void __cdecl wkeLoadFileW(wkeWebView view, const wchar_t* path) {
  WebView* v = Live(view);
  if (!v || !path) return;
  wchar_t full[MAX_PATH * 2];
  DWORD n = GetFullPathNameW(path, MAX_PATH * 2, full, nullptr);
  // 0 is failure, and a value of 520 or more is the size that would have been needed, in which
  // case full holds no usable path.
  if (n == 0 || n >= MAX_PATH * 2) return;
  std::string local;
  if (node::RunningUnderWine()) {
    // The browser is a Linux program: it needs the file's Linux path.
    using UnixNameFn = char*(__cdecl*)(const wchar_t*);
    auto fn = reinterpret_cast<UnixNameFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    // Without the function, or without a name from it, local stays empty and nothing is loaded.
    // The string comes from the process heap, so it must go back with HeapFree and not with delete
    // or free.
    if (char* unixName = fn ? fn(full) : nullptr) {
      local = unixName;
      HeapFree(GetProcessHeap(), 0, unixName);
    }
  } else {
    local = "/" + Utf8Of(full);
    for (char& c : local) {
      if (c == '\\') c = '/';
    }
  }
  if (local.empty()) return;
  std::string url = "file://";
  static const char kHex[] = "0123456789ABCDEF";
  // Bytes are taken as unsigned, since isalnum does not accept negative values and the shift must
  // give an index from 0 to 15. Characters such as # and ? have to be escaped or they would end
  // the path; the colon stays for the drive letter.
  for (unsigned char c : local) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c == ':') {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  LoadUrl(v, url);
}

NODE_API void __cdecl wkeStopLoading(wkeWebView view) {
  if (WebView* v = Live(view)) Engine::Get().SendOrdered(v, "Page.stopLoading", "{}");
}

NODE_API void __cdecl wkeReload(wkeWebView view) {
  WebView* v = Live(view);
  if (!v) return;
  v->loading = true;
  Engine::Get().SendOrdered(v, "Page.reload", "{}");
}

// Points into the view's own string, so the host must copy it before the next navigation changes
// the address.
NODE_API const char* __cdecl wkeGetURL(wkeWebView view) {
  WebView* v = Live(view);
  return v ? v->url.c_str() : "";
}

// Asks the page each time and so can block. The result is stored in the view to give the pointer
// an owner; it holds until the next title call or title event.
NODE_API const wchar_t* __cdecl wkeGetTitleW(wkeWebView view) {
  WebView* v = Live(view);
  if (!v) return L"";
  node::ScriptHandle value = node::RunScript(v, "return document.title");
  v->title = Values().Get(value).utf16;
  return v->title.c_str();
}

// Runs the same script through wkeGetTitleW. The narrow copy has a field of its own, so the
// returned pointer does not refer to a temporary.
NODE_API const char* __cdecl wkeGetTitle(wkeWebView view) {
  WebView* v = Live(view);
  if (!v) return "";
  v->titleUtf8 = Utf8Of(wkeGetTitleW(view));
  return v->titleUtf8.c_str();
}

NODE_API bool __cdecl wkeIsLoading(wkeWebView view) {
  WebView* v = Live(view);
  return v && v->loading;
}

NODE_API bool __cdecl wkeIsLoadingSucceeded(wkeWebView view) {
  WebView* v = Live(view);
  return v && v->loadSucceeded;
}

NODE_API bool __cdecl wkeIsLoadingFailed(wkeWebView view) {
  WebView* v = Live(view);
  return v && v->loadFailed;
}

// False before the first load as well, when nothing is loading but neither result has been set.
NODE_API bool __cdecl wkeIsLoadingCompleted(wkeWebView view) {
  WebView* v = Live(view);
  return v && !v->loading && (v->loadSucceeded || v->loadFailed);
}

NODE_API bool __cdecl wkeIsDocumentReady(wkeWebView view) {
  WebView* v = Live(view);
  return v && v->documentReady;
}

NODE_API void __cdecl wkeSetUserAgentW(wkeWebView view, const wchar_t* userAgent) {
  WebView* v = Live(view);
  if (!v) return;
  v->userAgent = Utf8Of(userAgent);
  Engine::Get().SendOrdered(v, "Emulation.setUserAgentOverride", JsonObject().Str("userAgent", v->userAgent).Text());
}

NODE_API void __cdecl wkeSetUserAgent(wkeWebView view, const char* userAgent) {
  WebView* v = Live(view);
  if (!v) return;
  v->userAgent = userAgent ? userAgent : "";
  Engine::Get().SendOrdered(v, "Emulation.setUserAgentOverride", JsonObject().Str("userAgent", v->userAgent).Text());
}

NODE_API void __cdecl wkeSetViewProxy(wkeWebView view, wkeProxy* proxy) {
  // One browser serves every view and pages come from the program itself;
  // a proxy per view has nothing to apply to. The record is accepted.
  (void)view;
  (void)proxy;
}

NODE_API void __cdecl wkeSetZoomFactor(wkeWebView view, float factor) {
  WebView* v = Live(view);
  // Written as a negated comparison so that NaN is refused along with zero and negative factors.
  if (!v || !(factor > 0)) return;
  v->zoom = factor;
  Engine::Get().SendOrdered(v, "Emulation.setPageScaleFactor", JsonObject().Num("pageScaleFactor", factor).Text());
}

NODE_API float __cdecl wkeGetZoomFactor(wkeWebView view) {
  WebView* v = Live(view);
  return v ? v->zoom : 1.0f;
}

NODE_API void __cdecl wkeSetName(wkeWebView view, const char* name) {
  if (WebView* v = Live(view)) v->name = name ? name : "";
}

NODE_API const char* __cdecl wkeGetName(wkeWebView view) {
  WebView* v = Live(view);
  return v ? v->name.c_str() : "";
}

// Stops only the stream of frames; the page itself stays loaded and still takes input and scripts.
NODE_API void __cdecl wkeSleep(wkeWebView view) {
  WebView* v = Live(view);
  if (!v) return;
  v->awake = false;
  Engine::Get().SendOrdered(v, "Page.stopScreencast", "{}");
}

NODE_API void __cdecl wkeWake(wkeWebView view) {
  WebView* v = Live(view);
  // A view that is already awake is left alone, so a second stream is not requested while one is
  // running.
  if (!v || v->awake) return;
  v->awake = true;
  Engine::Get().SendOrdered(v, "Page.startScreencast", "{\"format\":\"png\",\"everyNthFrame\":1,\"maxWidth\":8192,\"maxHeight\":8192}");
}

NODE_API bool __cdecl wkeIsAwake(wkeWebView view) {
  WebView* v = Live(view);
  return v && v->awake;
}

NODE_API void __cdecl wkeSetMediaVolume(wkeWebView view, float volume) {
  if (WebView* v = Live(view)) v->mediaVolume = volume;
}

NODE_API float __cdecl wkeGetMediaVolume(wkeWebView view) {
  WebView* v = Live(view);
  return v ? v->mediaVolume : 0.0f;
}

static void EditorCommand(wkeWebView view, const char* command) {
  WebView* v = Live(view);
  if (!v) return;
  // JsonQuote makes the command a valid script literal. The script is sent without waiting, so its
  // effect shows only after the call has returned.
  std::string script = std::string("document.execCommand(") + JsonQuote(command) + ")";
  Engine::Get().SendOrdered(v, "Runtime.evaluate", JsonObject().Str("expression", script).Text());
}

NODE_API void __cdecl wkeEditorSelectAll(wkeWebView view) { EditorCommand(view, "selectAll"); }
NODE_API void __cdecl wkeEditorUnSelect(wkeWebView view) { EditorCommand(view, "unselect"); }
NODE_API void __cdecl wkeEditorCopy(wkeWebView view) { EditorCommand(view, "copy"); }
NODE_API void __cdecl wkeEditorCut(wkeWebView view) { EditorCommand(view, "cut"); }
NODE_API void __cdecl wkeEditorPaste(wkeWebView view) { EditorCommand(view, "paste"); }
NODE_API void __cdecl wkeEditorDelete(wkeWebView view) { EditorCommand(view, "delete"); }
NODE_API void __cdecl wkeEditorUndo(wkeWebView view) { EditorCommand(view, "undo"); }
NODE_API void __cdecl wkeEditorRedo(wkeWebView view) { EditorCommand(view, "redo"); }

// The engine stores the pointer without owning it; the host frees what it points to. A null key
// shares the entry of the empty key, and setting a key again replaces its value.
NODE_API void __cdecl wkeSetUserKeyValue(wkeWebView view, const char* key, void* value) {
  if (WebView* v = Live(view)) v->userValues[key ? key : ""] = value;
}

NODE_API void* __cdecl wkeGetUserKeyValue(wkeWebView view, const char* key) {
  WebView* v = Live(view);
  if (!v) return nullptr;
  // find is used because indexing would add an entry for each unknown key. Null therefore means
  // either no entry or a stored null.
  auto it = v->userValues.find(key ? key : "");
  return it == v->userValues.end() ? nullptr : it->second;
}

// The genuine engine's spelling of the same call.
NODE_API void* __cdecl wkeGetUserKayValue(wkeWebView view, const char* key) { return wkeGetUserKeyValue(view, key); }

NODE_API wkeWebFrameHandle __cdecl wkeWebFrameGetMainFrame(wkeWebView view) {
  // The handle is the constant 1, which differs from null but is no address, so it may be compared
  // and passed on but not dereferenced.
  return Live(view) ? NODE_MAIN_FRAME : nullptr;
}

NODE_API bool __cdecl wkeIsMainFrame(wkeWebView view, wkeWebFrameHandle frame) {
  return Live(view) && frame == NODE_MAIN_FRAME;
}

// Settings of the genuine engine that have no counterpart here.
NODE_API void __cdecl wkeSetDebugConfig(wkeWebView, const char*, const char*) {}
NODE_API void __cdecl wkeSetNavigationToNewWindowEnable(wkeWebView, bool) {}
NODE_API void __cdecl wkeSetTouchEnabled(wkeWebView, bool) {}
NODE_API void __cdecl wkeSetNpapiPluginsEnabled(wkeWebView, bool) {}
NODE_API void __cdecl wkeSetHeadlessEnabled(wkeWebView, bool) {}
NODE_API void __cdecl wkeSetDragEnable(wkeWebView, bool) {}
NODE_API void __cdecl wkeSetMemoryCacheEnable(wkeWebView, bool) {}
NODE_API void __cdecl wkeSetCspCheckEnable(wkeWebView, bool) {}
NODE_API void __cdecl wkeGC(wkeWebView, long) {}

// ---- engine strings --------------------------------------------------------

NODE_API const char* __cdecl wkeGetString(wkeString text) { return text ? text->utf8.c_str() : ""; }
NODE_API const wchar_t* __cdecl wkeGetStringW(wkeString text) { return text ? text->utf16.c_str() : L""; }

// The caller owns the result and releases it with wkeDeleteString. Null text gives an empty string
// object, not a null handle.
NODE_API wkeString __cdecl wkeCreateStringW(const wchar_t* text, size_t length) {
  auto* s = new node::EngineString;
  if (text) {
    // Callers count the length in characters or in bytes (twice as many);
    // either way the text ends at its terminating zero, never beyond.
    s->utf16.assign(text, wcsnlen(text, length));
    s->utf8 = node::Utf16ToUtf8(text, length);
  }
  return s;
}

NODE_API wkeString __cdecl wkeCreateString(const char* text, size_t length) {
  auto* s = new node::EngineString;
  if (text) {
    // The length is an upper limit: "abc" with length 10 gives 3 characters. The wide form is then
    // made from this trimmed copy, so both hold the same text.
    s->utf8.assign(text, strnlen(text, length));
    s->utf16 = node::Utf8ToUtf16(s->utf8);
  }
  return s;
}

// Only for strings made by the two create calls; those passed to callbacks live on the engine's
// stack and must not be deleted. Null is harmless, as deleting null does nothing.
NODE_API void __cdecl wkeDeleteString(wkeString text) { delete text; }

// ---- event registrations -------------------------------------------------

#define NODE_REGISTRATION(name, kind, type)                                   \
  NODE_API void __cdecl name(wkeWebView view, type callback, void* param) { \
    Register(view, node::EventKind::kind, reinterpret_cast<void*>(callback), param); \
  }

// Each line makes one exported call that stores the function and its user data in the view's slot
// for that kind. The type named here must be the one used when the event is fired, because the
// pointer loses its type in between.
NODE_REGISTRATION(wkeOnTitleChanged, TitleChanged, wkeTitleChangedCallback)
NODE_REGISTRATION(wkeOnURLChanged, UrlChanged, wkeURLChangedCallback)
NODE_REGISTRATION(wkeOnURLChanged2, UrlChanged2, wkeURLChangedCallback2)
NODE_REGISTRATION(wkeOnAlertBox, AlertBox, wkeAlertBoxCallback)
NODE_REGISTRATION(wkeOnConfirmBox, ConfirmBox, wkeConfirmBoxCallback)
NODE_REGISTRATION(wkeOnPromptBox, PromptBox, wkePromptBoxCallback)
NODE_REGISTRATION(wkeOnNavigation, Navigation, wkeNavigationCallback)
NODE_REGISTRATION(wkeOnCreateView, CreateView, wkeCreateViewCallback)
NODE_REGISTRATION(wkeOnDocumentReady, DocumentReady, wkeDocumentReadyCallback)
NODE_REGISTRATION(wkeOnDocumentReady2, DocumentReady2, wkeDocumentReady2Callback)
NODE_REGISTRATION(wkeOnLoadingFinish, LoadingFinish, wkeLoadingFinishCallback)
NODE_REGISTRATION(wkeOnDownload, Download, wkeDownloadCallback)
NODE_REGISTRATION(wkeOnConsole, Console, wkeConsoleCallback)
NODE_REGISTRATION(wkeOnLoadUrlBegin, LoadUrlBegin, wkeLoadUrlBeginCallback)
NODE_REGISTRATION(wkeOnLoadUrlEnd, LoadUrlEnd, wkeLoadUrlEndCallback)
NODE_REGISTRATION(wkeOnDidCreateScriptContext, DidCreateScriptContext, wkeDidCreateScriptContextCallback)
NODE_REGISTRATION(wkeOnWillReleaseScriptContext, WillReleaseScriptContext, wkeWillReleaseScriptContextCallback)
NODE_REGISTRATION(wkeNetOnResponse, NetResponse, wkeNetResponseCallback)
NODE_REGISTRATION(wkeOnMouseOverUrlChanged, MouseOverUrlChanged, wkeMouseOverUrlChangedCallback)
NODE_REGISTRATION(wkeOnWillMediaLoad, WillMediaLoad, wkeWillMediaLoadCallback)

// ---- script ----------------------------------------------------------------

NODE_API void __cdecl wkeJsBindFunction(const char* name, jsNativeFunction fn, void* param, unsigned argCount) {
  // The name is how a call from the page is matched to its function, so a null or empty one is
  // dropped.
  if (!name || !*name) return;
  Engine::Get().BindFunction(name, reinterpret_cast<void*>(fn), param, argCount);
}

// The script is run as a function body: it must use return to hand back a value, as in "return
// document.title". A dead view or null text gives undefined.
NODE_API jsValue __cdecl wkeRunJSW(wkeWebView view, const wchar_t* script) {
  WebView* v = Live(view);
  if (!v || !script) return ValueTable::kUndefined;
  return node::RunScript(v, Utf8Of(script));
}

NODE_API jsValue __cdecl wkeRunJS(wkeWebView view, const char* script) {
  WebView* v = Live(view);
  if (!v || !script) return ValueTable::kUndefined;
  return node::RunScript(v, script);
}

// The state is part of the view, so the pointer ends with the view and is not to be freed.
NODE_API jsExecState __cdecl wkeGlobalExec(wkeWebView view) {
  WebView* v = Live(view);
  return v ? &v->global : nullptr;
}

NODE_API int __cdecl jsArgCount(jsExecState es) { return es ? static_cast<int>(es->args.size()) : 0; }

NODE_API jsValue __cdecl jsArg(jsExecState es, int index) {
  // The sign is tested before the cast, since -1 would turn into a huge index. An argument the
  // page did not pass reads as undefined, as it does in script.
  if (!es || index < 0 || static_cast<size_t>(index) >= es->args.size()) return ValueTable::kUndefined;
  return es->args[static_cast<size_t>(index)];
}

// The value's record holds the type name, and the host knows types by these numbers. Arrays and
// null have their own names there, although script's typeof calls both "object".
NODE_API int __cdecl jsTypeOf(jsValue value) {
  const std::string& type = Values().Get(value).type;
  if (type == "number") return 0;
  if (type == "string") return 1;
  if (type == "boolean") return 2;
  if (type == "function") return 4;
  if (type == "undefined") return 5;
  if (type == "array") return 6;
  if (type == "null") return 7;
  return 3;  // objects, symbols and big integers
}

// This and the following conversions read forms already held in the value's record, so the exec
// state is not needed. The text pointer refers to the table's entry; copy it to keep it.
NODE_API const wchar_t* __cdecl jsToTempStringW(jsExecState, jsValue value) { return Values().Get(value).utf16.c_str(); }
NODE_API const char* __cdecl jsToTempString(jsExecState, jsValue value) { return Values().Get(value).utf8.c_str(); }
NODE_API bool __cdecl jsToBoolean(jsExecState, jsValue value) { return Values().Get(value).truthy; }
NODE_API int __cdecl jsToInt(jsExecState, jsValue value) { return Values().Get(value).int32; }
NODE_API double __cdecl jsToDouble(jsExecState, jsValue value) { return Values().Get(value).number; }
NODE_API jsValue __cdecl jsUndefined() { return ValueTable::kUndefined; }
NODE_API jsValue __cdecl jsNull() { return ValueTable::kNull; }
NODE_API jsValue __cdecl jsTrue() { return ValueTable::kTrue; }
NODE_API jsValue __cdecl jsFalse() { return ValueTable::kFalse; }
NODE_API jsValue __cdecl jsBoolean(bool value) { return value ? ValueTable::kTrue : ValueTable::kFalse; }
NODE_API jsValue __cdecl jsInt(int number) { return Values().AddNumber(number); }
NODE_API jsValue __cdecl jsDouble(double number) { return Values().AddNumber(number); }
// Null text gives an empty string value, not null or undefined.
NODE_API jsValue __cdecl jsStringW(jsExecState, const wchar_t* text) { return Values().AddString(Utf8Of(text)); }
NODE_API jsValue __cdecl jsString(jsExecState, const char* text) { return Values().AddString(text ? text : ""); }

// ---- helpers ---------------------------------------------------------------

namespace node {

// Blocks until the page answers and turns the answer into a handle. The value comes back as a
// record of the same kind that bound functions receive as arguments, so the js calls treat both
// alike.
ScriptHandle RunScript(WebView* view, const std::string& bodyUtf8) {
  Engine& engine = Engine::Get();
  // Input and content sent before the script must be in the page first.
  engine.Barrier(view);
  Json result;
  std::string params =
      JsonObject().Str("expression", ScriptExpression(bodyUtf8)).Bool("returnByValue", true).Text();
  // A timeout and a script that throws both end as undefined, so the host cannot tell them from a
  // script that returned undefined.
  if (!engine.CallSync(view, "Runtime.evaluate", params, &result, kScriptTimeoutMs)) return ValueTable::kUndefined;
  if (!result["exceptionDetails"].IsNull()) return ValueTable::kUndefined;
  return Values().AddRecord(result["result"]["value"]);
}

}  // namespace node

// Asks the page one expression and waits for its list of numbers. Callers set their outputs to
// zero first and can then ignore the result.
static bool QueryNumbers(WebView* view, const std::string& expression, double* out, size_t count) {
  Engine& engine = Engine::Get();
  engine.Barrier(view);
  Json result;
  if (!engine.CallSync(view, "Runtime.evaluate",
                       JsonObject().Str("expression", expression).Bool("returnByValue", true).Text(), &result,
                       kQueryTimeoutMs)) {
    return false;
  }
  const Json& list = result["result"]["value"];
  // Tested before anything is copied, so a short answer leaves out untouched and not half filled;
  // extra numbers are ignored.
  if (list.size() < count) return false;
  for (size_t i = 0; i < count; ++i) out[i] = list.at(i).Num();
  return true;
}

// There is one slot for each kind, so a new registration replaces the old, and a null callback
// switches the event off.
static void Register(wkeWebView view, node::EventKind kind, void* callback, void* param) {
  WebView* v = Live(view);
  if (!v) return;
  v->callbacks[static_cast<int>(kind)] = {callback, param};
}

static void LoadUrl(WebView* view, const std::string& url) {
  view->loading = true;
  view->loadSucceeded = view->loadFailed = view->documentReady = false;
  // Set at once, so wkeGetURL gives the requested address until the browser reports where the
  // navigation really went.
  view->url = url;
  std::string session = view->sessionId;
  Engine::Get().SendOrdered(view, "Page.navigate", JsonObject().Str("url", url).Text(), [session](const Json& answer) {
    // A navigation can fail in two ways: the command is refused, with an error at the top of the
    // answer, or it is accepted and errorText gives the network reason. If neither is present, the
    // outcome is left to the load event.
    const Json& error = answer["result"]["errorText"];
    if (answer.IsObject() && answer["error"].IsNull() && error.IsNull()) return;
    // The reason is quoted because it goes into JSON text: net::ERR_FAILED becomes
    // {"reason":"net::ERR_FAILED"}. It reaches the host through the finish callback.
    std::string text = "{\"reason\":" + JsonQuote(error.IsString() ? error.Str() : std::string("navigation failed")) + "}";
    Json reason;
    Json::Parse(text, &reason);
    Engine::Get().QueueEvent(session, "node.loadFailed", std::move(reason));
  });
}

static void RequestCursor(WebView* view, int x, int y) {
  // One question at a time: moves while one is open reuse its answer.
  auto channel = view->channel;
  // exchange tests and sets the flag in one step, so two callers cannot both find it clear.
  if (channel->cursorQuery.exchange(true)) return;
  // The computed cursor is often just "auto", which does not say what to show. The script settles
  // it as browsers do: text over inputs and editable content, a hand over links, otherwise the
  // default.
  std::string expression =
      "(function(){var e=document.elementFromPoint(" + std::to_string(x) + "," + std::to_string(y) +
      ");if(!e)return 'default';var c=getComputedStyle(e).cursor;"
      "if(c==='auto'){c=e.closest('input,textarea,[contenteditable=\"\"],[contenteditable=true]')?'text':"
      "(e.closest('a[href]')?'pointer':'default');}return c;})()";
  int id = Engine::Get().SendAsync(view, "Runtime.evaluate",
                                   JsonObject().Str("expression", expression).Bool("returnByValue", true).Text(),
                                   [channel](const Json& answer) {
                                     const std::string& c = answer["result"]["result"]["value"].Str();
                                     // The arrow is the starting point, so a cursor name without a
                                     // match below, or an answer without a name, still gives a
                                     // usable kind.
                                     int kind = node::kCursorPointer;
                                     if (c == "pointer") kind = node::kCursorHand;
                                     else if (c == "text" || c == "vertical-text") kind = node::kCursorIBeam;
                                     else if (c == "crosshair") kind = node::kCursorCross;
                                     else if (c == "wait" || c == "progress") kind = node::kCursorWait;
                                     else if (c == "help") kind = node::kCursorHelp;
                                     else if (c == "move" || c == "all-scroll") kind = node::kCursorMove;
                                     else if (c == "not-allowed" || c == "no-drop") kind = node::kCursorNotAllowed;
                                     else if (c == "ew-resize" || c == "e-resize" || c == "w-resize" || c == "col-resize") kind = node::kCursorResizeEW;
                                     else if (c == "ns-resize" || c == "n-resize" || c == "s-resize" || c == "row-resize") kind = node::kCursorResizeNS;
                                     else if (c == "nesw-resize" || c == "ne-resize" || c == "sw-resize") kind = node::kCursorResizeNESW;
                                     else if (c == "nwse-resize" || c == "nw-resize" || c == "se-resize") kind = node::kCursorResizeNWSE;
                                     channel->cursor = kind;
                                     // Released only after the new kind is stored; in the other
                                     // order a newer answer could be overwritten by this one.
                                     channel->cursorQuery = false;
                                   });
  // If nothing was sent, the lambda will not run to clear the flag, and every later question would
  // be turned away.
  if (!id) channel->cursorQuery = false;
}

static LPCSTR CursorResource(int kind) {
  switch (kind) {
    case node::kCursorHand: return IDC_HAND;
    case node::kCursorIBeam: return IDC_IBEAM;
    case node::kCursorCross: return IDC_CROSS;
    case node::kCursorWait: return IDC_WAIT;
    case node::kCursorHelp: return IDC_HELP;
    case node::kCursorMove: return IDC_SIZEALL;
    case node::kCursorNotAllowed: return IDC_NO;
    case node::kCursorResizeEW: return IDC_SIZEWE;
    case node::kCursorResizeNS: return IDC_SIZENS;
    case node::kCursorResizeNESW: return IDC_SIZENESW;
    case node::kCursorResizeNWSE: return IDC_SIZENWSE;
    // Covers the plain pointer and any kind without a system cursor of its own.
    default: return IDC_ARROW;
  }
}

static bool IsUrl(const std::wstring& text) {
  for (const wchar_t* scheme : {L"http://", L"https://", L"file://", L"about:", L"data:"}) {
    if (text.compare(0, wcslen(scheme), scheme) == 0) return true;
  }
  return false;
}

// ---- the library's life ----------------------------------------------------

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // At process exit (reserved set) every other thread is already gone:
  // close the browser over the socket and let its watchdog finish the rest.
  if (reason == DLL_PROCESS_DETACH && reserved) Engine::ProcessExitIfStarted();
  // A null reserved means the library is being unloaded while the process goes on. Its other
  // threads still run, so this needs a different ending from process exit.
  if (reason == DLL_PROCESS_DETACH && !reserved) Engine::UnloadIfStarted();
  return TRUE;
}
