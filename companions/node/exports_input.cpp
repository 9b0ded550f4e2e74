// Exported calls: mouse, wheel, keys, context menu, focus, caret and cursor.
// Each event call answers true once the event is on its way to the page.
#include <windows.h>

#include <cmath>

#include "export_support.h"
#include "input_events.h"

using node::Engine;
using node::Json;
using node::JsonObject;
using node::QueryNumbers;
using node::WebView;

static WebView* Live(wkeWebView view) { return node::LiveView(view); }
static void RequestCursor(WebView* view, int x, int y);
static LPCSTR CursorResource(int kind);

// A context menu message following a right click at the same place within
// this time is the same gesture: the browser already sent the page its event.
constexpr DWORD kContextMenuPairMs = 1000;

// ---- input -----------------------------------------------------------------

NODE_API bool __cdecl wkeFireMouseEvent(wkeWebView view, unsigned message, int x, int y, unsigned flags) {
  WebView* v = Live(view);
  if (!v) return false;
  std::string params = node::MouseEventParams(v, message, x, y, flags);
  if (params.empty()) return false;
  if (message == WM_RBUTTONDOWN) {
    v->lastRightPressTick = GetTickCount();
    v->lastRightX = x;
    v->lastRightY = y;
  }
  bool sent = Engine::Get().SendOrdered(v, "Input.dispatchMouseEvent", params) != 0;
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
  bool sameGesture = v->lastRightPressTick && GetTickCount() - v->lastRightPressTick < kContextMenuPairMs &&
                     (x == -1 || (x == v->lastRightX && y == v->lastRightY));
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
  std::string params = node::CharEventParams(v, charCode, flags, systemKey);
  if (params.empty()) return true;  // first half of a pair: taken, sent with the second
  return Engine::Get().SendOrdered(v, "Input.dispatchKeyEvent", params) != 0;
}

NODE_API bool __cdecl wkeFireWindowsMessage(wkeWebView view, HWND window, unsigned message, WPARAM wParam,
                                            LPARAM lParam, LRESULT* result) {
  WebView* v = Live(view);
  if (!v) return false;
  if (message == WM_SETCURSOR) {
    // Only over the client area: the frame's edges keep their own cursors.
    if (LOWORD(lParam) != HTCLIENT) return false;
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
  Engine::Get().SendOrdered(v, "Emulation.setFocusEmulationEnabled", "{\"enabled\":true}");
}

NODE_API void __cdecl wkeKillFocus(wkeWebView view) {
  WebView* v = Live(view);
  if (!v) return;
  // The page keeps its focused element, as a window that loses the focus
  // keeps it for its return; a headless page has no window focus to lose.
  v->focused = false;
}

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
  if (QueryNumbers(v, expression, n, 4)) {
    rect.x = static_cast<int>(std::lround(n[0]));
    rect.y = static_cast<int>(std::lround(n[1]));
    rect.w = static_cast<int>(std::lround(n[2]));
    rect.h = static_cast<int>(std::lround(n[3]));
  }
  return rect;
}

NODE_API int __cdecl wkeGetCursorInfoType(wkeWebView view) {
  WebView* v = Live(view);
  return v ? v->channel->cursor.load() : 0;
}

static void RequestCursor(WebView* view, int x, int y) { Engine::Get().TrackCursor(view, x, y); }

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
    default: return IDC_ARROW;
  }
}
