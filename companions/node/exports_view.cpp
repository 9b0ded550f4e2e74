// Exported calls: set-up, views and their frames, engine strings, event
// registrations, and the library's own life.
#include <windows.h>

#include <vector>

#include "export_support.h"

using node::Engine;
using node::Json;
using node::JsonObject;
using node::QueryNumbers;
using node::WebView;

// The calls below go through this lookup and do nothing, or return zero or null, when it finds no
// view. Keep that test in new calls, since the handle comes from the host.
static WebView* Live(wkeWebView view) { return node::LiveView(view); }
static void Register(wkeWebView view, node::EventKind kind, void* callback, void* param);

// A snapshot waits for the browser to draw the whole page once.
constexpr DWORD kSnapshotTimeoutMs = 10000;

// ---- set-up ----------------------------------------------------------------

NODE_API void __cdecl wkeInitialize() { Engine::Get().Initialize(); }
// The argument is ignored, so this sets up exactly as wkeInitialize does.
NODE_API void __cdecl wkeInitializeEx(const void*) { Engine::Get().Initialize(); }
NODE_API bool __cdecl wkeIsInitialize() { return Engine::Get().IsInitialized(); }

NODE_API void __cdecl wkeFinalize() { Engine::Get().Finalize(); }

// ---- views -----------------------------------------------------------------

NODE_API wkeWebView __cdecl wkeCreateWebView() { return Engine::Get().CreateView(); }

NODE_API void __cdecl wkeDestroyWebView(wkeWebView view) {
  if (WebView* v = Live(view)) Engine::Get().DestroyView(v);
}

// Only records the window; wkeMoveToCenter and wkeGetHostHWND read it later. Nothing is resized or
// redrawn here.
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
  v->channel->seeThrough = transparent;
  // Without an override the page's canvas is white; a see-through one keeps
  // the per-pixel alpha of everything the page leaves unpainted.
  Engine::Get().SendOrdered(v, "Emulation.setDefaultBackgroundColorOverride",
                            transparent ? node::kSeeThroughBackground : "{}");
}

// Gives the view a new surface first, then tells the browser the new size, then asks for a frame
// to fill that surface. Sizes of zero or less are ignored and leave the old surface in place.
NODE_API void __cdecl wkeResize(wkeWebView view, int width, int height) {
  WebView* v = Live(view);
  if (!v || width <= 0 || height <= 0) return;
  // The test for bits matters: a view may already carry this size without having a surface, and
  // then one must still be made.
  if (width == v->width && height == v->height && v->bits) return;
  // When no surface can be made, the browser is not told the new size, so the page is not laid out
  // for a picture the view can't hold.
  if (!v->MakeSurface(width, height)) return;
  Engine& engine = Engine::Get();
  // A scale factor of 1 makes one CSS pixel one surface pixel, whatever the monitor's scaling.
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

// Asks the page for the larger of the root's and the body's scroll width, because which of them
// holds the full extent depends on the document. The body may not exist yet, hence the test in the
// script. A dead view gives 0, the starting value of n.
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

// Centres the host window, not the page, in the work area of the monitor it is nearest to. Without
// a host window, or when Windows can't report the rectangles, the window stays where it is.
NODE_API void __cdecl wkeMoveToCenter(wkeWebView view) {
  WebView* v = Live(view);
  if (!v || !v->host) return;
  RECT r;
  if (!GetWindowRect(v->host, &r)) return;
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(MonitorFromWindow(v->host, MONITOR_DEFAULTTONEAREST), &mi)) return;
  int w = r.right - r.left, h = r.bottom - r.top;
  // The work area's left edge is added because it need not be 0, as on a second monitor. With a
  // work area from 1920 to 3840 and a window 800 wide, x is 1920 + (1920 - 800) / 2 = 2480.
  int x = mi.rcWork.left + (mi.rcWork.right - mi.rcWork.left - w) / 2;
  int y = mi.rcWork.top + (mi.rcWork.bottom - mi.rcWork.top - h) / 2;
  // The zero width and height are ignored because of SWP_NOSIZE; the other flags keep the stacking
  // order and the focus unchanged.
  SetWindowPos(v->host, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---- frames ----------------------------------------------------------------

NODE_API void __cdecl wkeOnPaintUpdated(wkeWebView view, wkePaintUpdatedCallback callback, void* param) {
  Register(view, node::EventKind::PaintUpdated, reinterpret_cast<void*>(callback), param);
}

NODE_API void __cdecl wkeRepaintIfNeeded(wkeWebView view) {
  if (WebView* v = Live(view)) Engine::Get().DeliverFrame(v);
}

// The DC stays the view's property: the caller may draw from it but must not delete it.
NODE_API HDC __cdecl wkeGetViewDC(wkeWebView view) {
  WebView* v = Live(view);
  return v ? v->dc.get() : nullptr;
}

// Writes v->height rows into the caller's buffer, top row first, as premultiplied BGRA. The buffer
// must hold height times pitch bytes, which can't be tested here.
NODE_API void __cdecl wkePaint(wkeWebView view, void* bits, int pitch) {
  WebView* v = Live(view);
  if (!v || !bits) return;
  // Without a usable pitch the rows are taken as packed: a view 800 pixels wide gets 3200 bytes a
  // row.
  if (pitch <= 0) pitch = v->width * 4;
  // Taken fresh, so a resize just before is already in the picture. The
  // view's own surface is left alone: it holds what the host was shown.
  Engine& engine = Engine::Get();
  engine.Barrier(v);
  Json result;
  node::Frame frame;
  std::vector<uint8_t> png;
  // The steps run in order and stop at the first failure, so frame is read below only when all
  // three succeeded. The PNG is a screenshot, hence straight alpha, which DecodePng premultiplies
  // to match the view's surface.
  bool shot = engine.CallSync(v, "Page.captureScreenshot", "{\"format\":\"png\"}", &result, kSnapshotTimeoutMs) &&
              node::Base64Decode(result["data"].Str(), &png) &&
              node::DecodePng(png, node::PngAlpha::Straight, &frame);
  for (int y = 0; y < v->height; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(static_cast<char*>(bits) + size_t(y) * pitch);
    // When the capture failed, the caller gets the view's current surface instead, so the buffer
    // is filled either way.
    if (!shot) {
      memcpy(row, v->bits + size_t(y) * v->width, size_t(v->width) * 4);
      continue;
    }
    for (int x = 0; x < v->width; ++x) {
      // The screenshot's size may differ from the view's. Pixels it doesn't cover become 0, fully
      // transparent: with a picture 790 wide and a view 800 wide, the last ten of each row.
      row[x] = x < frame.width && y < frame.height ? frame.pixels[size_t(y) * frame.width + x] : 0;
    }
  }
}

// ---- engine strings --------------------------------------------------------

NODE_API const char* __cdecl wkeGetString(wkeString text) { return text ? text->utf8.c_str() : ""; }
NODE_API const wchar_t* __cdecl wkeGetStringW(wkeString text) { return text ? text->utf16.c_str() : L""; }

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

// The length is an upper limit; a terminating zero before it ends the text. The result holds both
// encodings, so that either getter can return a pointer without converting. A null text gives an
// empty string object, not null, and the caller must release it with wkeDeleteString.
NODE_API wkeString __cdecl wkeCreateString(const char* text, size_t length) {
  auto* s = new node::EngineString;
  if (text) {
    s->utf8.assign(text, strnlen(text, length));
    s->utf16 = node::Utf8ToUtf16(s->utf8);
  }
  return s;
}

NODE_API void __cdecl wkeDeleteString(wkeString text) { delete text; }

// ---- event registrations -------------------------------------------------

#define NODE_REGISTRATION(name, kind, type)                                   \
  NODE_API void __cdecl name(wkeWebView view, type callback, void* param) { \
    Register(view, node::EventKind::kind, reinterpret_cast<void*>(callback), param); \
  }

// Each line defines one exported function that differs only in its event kind and callback type.
// The cast to void* drops that type, so whoever fires the event must cast back to the type named
// beside its kind.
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

// ---- the library's life ----------------------------------------------------

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // At process exit (reserved set) every other thread is already gone:
  // close the browser over the socket and let its watchdog finish the rest.
  if (reason == DLL_PROCESS_DETACH && reserved) Engine::ProcessExitIfStarted();
  // A null reserved means the library is being unloaded while the process lives on, so the engine
  // must be taken down here, unlike at process exit.
  if (reason == DLL_PROCESS_DETACH && !reserved) Engine::UnloadIfStarted();
  return TRUE;
}

// There is one slot per view and event kind, so a new registration replaces the earlier callback
// and its param together.
static void Register(wkeWebView view, node::EventKind kind, void* callback, void* param) {
  WebView* v = Live(view);
  if (!v) return;
  v->callbacks[static_cast<int>(kind)] = {callback, param};
}
