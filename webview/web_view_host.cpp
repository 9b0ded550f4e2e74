// WebViewHost: creating and destroying the view on its window, the window
// procedure replacement, the Tab message hook and the event registrations.
#include "web_view_host.h"

#include "engine_binding.h"

namespace zir {

// Extended styles a transparent view gives its window.
constexpr LONG kMouseTransparentStyle = WS_EX_TRANSPARENT;  // 0x20
constexpr LONG kLayeredStyle = WS_EX_LAYERED;               // 0x80000
constexpr int kPaintUpdatedArgumentCount = 7;

static HHOOK g_tabHook = nullptr;

static void InstallTabHook();
static LRESULT CALLBACK TabHookProc(int code, WPARAM wParam, LPARAM lParam);
using EventRegistrationFn = void(ZIR_ENGINE_CALL*)(wkeWebView, void*, void*);
static EventRegistrationFn EventRegistration(WebViewEvent event);

// Argument counts of the event callbacks, in slot order.
static constexpr int kEventArgumentCounts[kWebViewEventCount] = {
    3,  // title changed
    3,  // URL changed
    4,  // URL changed with frame
    3,  // alert box
    3,  // confirm box
    5,  // prompt box
    4,  // navigation
    5,  // create view
    2,  // document ready
    3,  // document ready with frame
    5,  // loading finished
    3,  // download
    7,  // console
    4,  // load URL begin
    6,  // load URL end
    7,  // paint updated
    6,  // script context created
    5,  // script context will be released
    4,  // network response
    3,  // mouse-over URL changed
    4,  // media will load
};

int WebViewEventArgumentCount(WebViewEvent event) {
  int index = static_cast<int>(event);
  if (index < 0 || index >= kWebViewEventCount) return -1;
  return kEventArgumentCounts[index];
}

WebViewHost::WebViewHost() = default;

WebViewHost::~WebViewHost() { Destroy(); }

void WebViewHost::ReleaseThunks() {
  for (auto& slot : eventThunks) slot.reset();
}

bool WebViewHost::Create(HWND window, bool transparent, bool clickThrough) {
  auto isInitialized = engine::wkeIsInitialize();
  auto initialize = engine::wkeInitialize();
  auto createView = engine::wkeCreateWebView();
  if (!isInitialized || !initialize || !createView) return false;
  if (!isInitialized()) {
    initialize();
    InstallTabHook();
  }
  if (view) return false;
  if (!IsWindow(window)) return false;
  hostWindow = window;
  view = createView();
  if (!view) return false;
  if (auto setHandle = engine::wkeSetHandle()) setHandle(view, window);

  auto& paintSlot = eventThunks[static_cast<int>(WebViewEvent::PaintUpdated)];
  paintSlot.reset();
  paintSlot = std::make_unique<CallbackThunk>(reinterpret_cast<const void*>(&PaintUpdated),
                                              kPaintUpdatedArgumentCount);
  if (paintSlot->valid()) {
    if (auto onPaint = engine::wkeOnPaintUpdated())
      onPaint(view, paintSlot->as<wkePaintUpdatedCallback>(), window);
  }

  auto setTransparent = engine::wkeSetTransparent();
  if (transparent) {
    if (setTransparent) setTransparent(view, true);
    LONG style = GetWindowLongW(window, GWL_EXSTYLE);
    if (clickThrough) style |= kMouseTransparentStyle;
    style |= kLayeredStyle;
    SetWindowLongW(window, GWL_EXSTYLE, style);
  } else if (setTransparent) {
    setTransparent(view, false);
  }

  ReplaceWindowProc(window);

  RECT client = {};
  GetClientRect(window, &client);
  if (auto resize = engine::wkeResize())
    resize(view, client.right - client.left, client.bottom - client.top);
  return true;
}

void WebViewHost::ReplaceWindowProc(HWND window) {
  auto current = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
  if (current == &HostWindowProc) return;
  // The property first: the first message to the new procedure must find it.
  SetPropW(window, kHostProperty, reinterpret_cast<HANDLE>(this));
  previousWindowProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HostWindowProc)));
}

void WebViewHost::Destroy() {
  if (view) {
    if (previousWindowProc)
      SetWindowLongPtrW(hostWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previousWindowProc));
    RemovePropW(hostWindow, kHostProperty);
    if (auto setHandle = engine::wkeSetHandle()) setHandle(view, nullptr);
    if (auto destroyView = engine::wkeDestroyWebView()) destroyView(view);
    view = nullptr;
    hostWindow = nullptr;
    previousWindowProc = nullptr;
  }
  ReleaseThunks();
}

LRESULT CALLBACK WebViewHost::HostWindowProc(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
  auto* host = reinterpret_cast<WebViewHost*>(GetPropW(window, kHostProperty));
  if (!host) return DefWindowProcW(window, message, wParam, lParam);
  return host->HandleMessage(window, message, wParam, lParam);
}

HWND WebViewHost::GetHostWindow() const {
  auto getHost = engine::wkeGetHostHWND();
  return (view && getHost) ? getHost(view) : nullptr;
}

void WebViewHost::SetMaximizedRect(int x, int y, int width, int height) {
  maximizedRect = {x, y, x + width, y + height};
}

void WebViewHost::SetResizeBorder(bool enabled) { resizeBorder = enabled; }

void WebViewHost::SetMaxTrackSize(int width, int height) { maxTrackSize = {width, height}; }

void WebViewHost::SetMinTrackSize(int width, int height) { minTrackSize = {width, height}; }

void WebViewHost::SetMessageCallback(WNDPROC callback) { messageCallback = callback; }

bool WebViewHost::RegisterEvent(WebViewEvent event, const void* handler, void* userData) {
  int index = static_cast<int>(event);
  if (index < 0 || index >= kWebViewEventCount || event == WebViewEvent::PaintUpdated) return false;
  EventRegistrationFn registration = EventRegistration(event);
  if (!view || !registration) return false;
  auto thunk = std::make_unique<CallbackThunk>(handler, kEventArgumentCounts[index]);
  auto& slot = eventThunks[index];
  if (!thunk->valid()) {
    // No new thunk: end the registration rather than leave the engine with
    // the old handler.
    registration(view, nullptr, nullptr);
    slot.reset();
    return false;
  }
  registration(view, thunk->entry(), userData);
  // The old thunk goes only now, once the engine no longer holds it.
  slot = std::move(thunk);
  return true;
}

bool WebViewHost::OnLoadingFinished(LoadingFinishedHandler handler, void* userData) {
  return RegisterEvent(WebViewEvent::LoadingFinished, reinterpret_cast<const void*>(handler),
                       userData);
}

// Every registration has the shape (view, callback, user data); only the
// callback's type differs, so one function type serves them all.
static EventRegistrationFn EventRegistration(WebViewEvent event) {
  auto as = [](auto f) { return reinterpret_cast<EventRegistrationFn>(f); };
  switch (event) {
    case WebViewEvent::TitleChanged: return as(engine::wkeOnTitleChanged());
    case WebViewEvent::UrlChanged: return as(engine::wkeOnURLChanged());
    case WebViewEvent::UrlChangedWithFrame: return as(engine::wkeOnURLChanged2());
    case WebViewEvent::AlertBox: return as(engine::wkeOnAlertBox());
    case WebViewEvent::ConfirmBox: return as(engine::wkeOnConfirmBox());
    case WebViewEvent::PromptBox: return as(engine::wkeOnPromptBox());
    case WebViewEvent::Navigation: return as(engine::wkeOnNavigation());
    case WebViewEvent::CreateView: return as(engine::wkeOnCreateView());
    case WebViewEvent::DocumentReady: return as(engine::wkeOnDocumentReady());
    case WebViewEvent::DocumentReadyWithFrame: return as(engine::wkeOnDocumentReady2());
    case WebViewEvent::LoadingFinished: return as(engine::wkeOnLoadingFinish());
    case WebViewEvent::Download: return as(engine::wkeOnDownload());
    case WebViewEvent::Console: return as(engine::wkeOnConsole());
    case WebViewEvent::LoadUrlBegin: return as(engine::wkeOnLoadUrlBegin());
    case WebViewEvent::LoadUrlEnd: return as(engine::wkeOnLoadUrlEnd());
    case WebViewEvent::PaintUpdated: return as(engine::wkeOnPaintUpdated());
    case WebViewEvent::ScriptContextCreated: return as(engine::wkeOnDidCreateScriptContext());
    case WebViewEvent::ScriptContextWillBeReleased:
      return as(engine::wkeOnWillReleaseScriptContext());
    case WebViewEvent::NetworkResponse: return as(engine::wkeNetOnResponse());
    case WebViewEvent::MouseOverUrlChanged: return as(engine::wkeOnMouseOverUrlChanged());
    case WebViewEvent::MediaWillLoad: return as(engine::wkeOnWillMediaLoad());
  }
  return nullptr;
}

// Installed once per process, on the thread that first initialises the
// engine, and never removed.
static void InstallTabHook() {
  if (g_tabHook) return;
  g_tabHook = SetWindowsHookExW(WH_GETMESSAGE, &TabHookProc, nullptr, GetCurrentThreadId());
}

// A message loop that does dialog-style navigation would turn Tab into a
// focus move between child windows and the page would never see it. The
// hook hands a Tab key-down for a host window straight to that window and
// blanks the loop's copy, so the key arrives exactly once. Wine keeps the
// message number of a hooked message, so the key code is cleared as well:
// the host ignores a key-down of key 0.
static LRESULT CALLBACK TabHookProc(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION && wParam == PM_REMOVE) {
    auto* msg = reinterpret_cast<MSG*>(lParam);
    if (msg && msg->message == WM_KEYDOWN && msg->wParam == VK_TAB && msg->hwnd &&
        GetPropW(msg->hwnd, kHostProperty)) {
      TranslateMessage(msg);
      DispatchMessageW(msg);
      msg->message = WM_NULL;
      msg->wParam = 0;
      msg->lParam = 0;
    }
  }
  return CallNextHookEx(g_tabHook, code, wParam, lParam);
}

}  // namespace zir
