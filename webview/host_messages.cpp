// WebViewHost: the host window's messages turned into engine input, and the
// engine's frames turned into pixels on the window.
#include <windows.h>
#include <windowsx.h>
#include <imm.h>

#include "engine_binding.h"
#include "web_view_host.h"

namespace zir {

// Resize border of a borderless window: 5 px along the edges, a 10 px
// square in the bottom-right corner where users aim for the grip.
constexpr int kResizeEdge = 5;
constexpr int kResizeCorner = 10;

// Key flags the engine takes, from the high word of a key message's lParam.
constexpr unsigned kKeyRepeatBit = KF_REPEAT;      // 0x4000
constexpr unsigned kKeyExtendedBit = KF_EXTENDED;  // 0x0100
// Mouse flags: the key-state bits of wParam, same values as the engine's.
constexpr unsigned kMouseFlagBits = MK_CONTROL | MK_SHIFT | MK_LBUTTON | MK_MBUTTON | MK_RBUTTON;

static unsigned KeyFlags(LPARAM lParam);
static unsigned MouseFlags(WPARAM wParam);
static unsigned CurrentMouseFlags();
static bool IsEmptyRect(const RECT& r);
static bool UpdateLayeredFromDc(HWND window, HDC windowDc, HDC source, SIZE size);

LRESULT WebViewHost::PassOn(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!previousWindowProc) return DefWindowProcW(window, message, wParam, lParam);
  return CallWindowProcW(previousWindowProc, window, message, wParam, lParam);
}

LRESULT WebViewHost::HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (messageCallback &&
      CallWindowProcW(messageCallback, window, message, wParam, lParam) == 1)
    return 1;

  switch (message) {
    case WM_SIZE: {
      // Minimising reports a 0 x 0 client: the page keeps its layout (and
      // the layered window its frame) for when the window comes back.
      if (view && wParam != SIZE_MINIMIZED) {
        if (auto resize = engine::wkeResize())
          resize(view, LOWORD(lParam), HIWORD(lParam));
        if (auto repaint = engine::wkeRepaintIfNeeded()) repaint(view);
      }
      return PassOn(window, message, wParam, lParam);
    }
    case WM_PAINT:
      return HandlePaint(window);
    case WM_ERASEBKGND:
      // The frame covers the whole client area; erasing would only flicker.
      return 1;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR: {
      bool consumed = false;
      // Virtual key 0 is no key: it is the Tab hook's blanked copy of a key
      // it already delivered, on systems that keep a hooked message's number.
      if (view && !(message == WM_KEYDOWN && wParam == 0)) {
        auto fire = message == WM_KEYDOWN ? engine::wkeFireKeyDownEvent()
                    : message == WM_KEYUP ? engine::wkeFireKeyUpEvent()
                                          : engine::wkeFireKeyPressEvent();
        if (fire) consumed = fire(view, static_cast<unsigned>(wParam), KeyFlags(lParam), false);
      }
      return consumed ? 0 : PassOn(window, message, wParam, lParam);
    }
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_MBUTTONDBLCLK:
      return HandleMouse(window, message, wParam, lParam);
    case WM_DESTROY: {
      LRESULT result = PassOn(window, message, wParam, lParam);
      Destroy();
      return result;
    }
    case WM_SETFOCUS:
      if (view)
        if (auto setFocus = engine::wkeSetFocus()) setFocus(view);
      return 0;
    case WM_KILLFOCUS:
      if (view)
        if (auto killFocus = engine::wkeKillFocus()) killFocus(view);
      return 0;
    case WM_SETCURSOR: {
      // Over the client area the page picks the cursor; over the resize
      // border the system's sizing arrows must show.
      if (view && LOWORD(lParam) == HTCLIENT) {
        LRESULT result = 0;
        auto fire = engine::wkeFireWindowsMessage();
        if (fire && fire(view, window, WM_SETCURSOR, 0, 0, &result)) return 0;
      }
      return PassOn(window, message, wParam, lParam);
    }
    case WM_GETMINMAXINFO:
      if (ApplyMinMaxInfo(reinterpret_cast<MINMAXINFO*>(lParam)) == 0) return 0;
      return PassOn(window, message, wParam, lParam);
    case WM_CONTEXTMENU: {
      POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      // (-1, -1) is a menu asked for from the keyboard: no point to convert.
      if (pt.x != -1 && pt.y != -1) ScreenToClient(window, &pt);
      bool consumed = false;
      if (view)
        if (auto fire = engine::wkeFireContextMenuEvent())
          consumed = fire(view, pt.x, pt.y, CurrentMouseFlags());
      return consumed ? 0 : PassOn(window, message, wParam, lParam);
    }
    case WM_NCHITTEST:
      if (!resizeBorder) return PassOn(window, message, wParam, lParam);
      return HitTest(lParam);
    case WM_IME_STARTCOMPOSITION:
      PlaceInputMethodWindows(window);
      return PassOn(window, message, wParam, lParam);
    case WM_MOUSEWHEEL: {
      POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      ScreenToClient(window, &pt);
      int delta = GET_WHEEL_DELTA_WPARAM(wParam);
      bool consumed = false;
      if (view)
        if (auto fire = engine::wkeFireMouseWheelEvent())
          consumed = fire(view, pt.x, pt.y, delta, MouseFlags(wParam));
      return consumed ? 0 : PassOn(window, message, wParam, lParam);
    }
    default:
      return PassOn(window, message, wParam, lParam);
  }
}

LRESULT WebViewHost::HandleMouse(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_MBUTTONDOWN) {
    // A click on the page gives it the keyboard, and the drag that may
    // follow keeps reaching the page outside the window.
    if (GetFocus() != window) ::SetFocus(hostWindow);
    SetCapture(window);
  } else if (message == WM_LBUTTONUP || message == WM_RBUTTONUP || message == WM_MBUTTONUP) {
    ReleaseCapture();
  }
  // Signed: while the mouse is captured it may be left of or above the
  // window, and those coordinates are negative.
  int x = GET_X_LPARAM(lParam);
  int y = GET_Y_LPARAM(lParam);
  bool consumed = false;
  if (view)
    if (auto fire = engine::wkeFireMouseEvent())
      consumed = fire(view, message, x, y, MouseFlags(wParam));
  return consumed ? 0 : PassOn(window, message, wParam, lParam);
}

LRESULT WebViewHost::HandlePaint(HWND window) {
  if (view)
    if (auto repaint = engine::wkeRepaintIfNeeded()) repaint(view);
  PAINTSTRUCT ps = {};
  HDC target = BeginPaint(window, &ps);
  RECT client = {};
  GetClientRect(window, &client);
  RECT area = client;
  if (!IsEmptyRect(ps.rcPaint)) IntersectRect(&area, &ps.rcPaint, &client);
  int width = area.right - area.left;
  int height = area.bottom - area.top;
  auto viewDc = engine::wkeGetViewDC();
  HDC source = (view && viewDc) ? viewDc(view) : nullptr;
  if (target && source && width > 0 && height > 0)
    BitBlt(target, area.left, area.top, width, height, source, area.left - client.left,
           area.top - client.top, SRCCOPY);
  EndPaint(window, &ps);
  return 0;
}

void WebViewHost::PlaceInputMethodWindows(HWND window) {
  auto caretRect = engine::wkeGetCaretRect();
  if (!view || !caretRect) return;
  wkeRect caret = caretRect(view);
  HIMC context = ImmGetContext(window);
  if (!context) return;
  // Candidates go just below the caret and never cover the text line.
  RECT area = {caret.x, caret.y, caret.x + caret.w, caret.y + caret.h};
  POINT position = {caret.x, caret.y + caret.h};
  CANDIDATEFORM candidate = {};
  candidate.dwIndex = 0;
  candidate.dwStyle = CFS_EXCLUDE;
  candidate.ptCurrentPos = position;
  candidate.rcArea = area;
  ImmSetCandidateWindow(context, &candidate);
  COMPOSITIONFORM composition = {};
  composition.dwStyle = CFS_EXCLUDE;
  composition.ptCurrentPos = position;
  composition.rcArea = area;
  ImmSetCompositionWindow(context, &composition);
  ImmReleaseContext(window, context);
}

int WebViewHost::ApplyMinMaxInfo(MINMAXINFO* info) {
  if (!info) return 1;
  bool changed = false;
  if (!IsEmptyRect(maximizedRect)) {
    info->ptMaxPosition = {maximizedRect.left, maximizedRect.top};
    info->ptMaxSize = {maximizedRect.right - maximizedRect.left,
                       maximizedRect.bottom - maximizedRect.top};
    changed = true;
  }
  if (minTrackSize.cx != 0 && minTrackSize.cy != 0) {
    info->ptMinTrackSize = {minTrackSize.cx, minTrackSize.cy};
    changed = true;
  }
  if (maxTrackSize.cx != 0 && maxTrackSize.cy != 0) {
    info->ptMaxTrackSize = {maxTrackSize.cx, maxTrackSize.cy};
    changed = true;
  }
  return changed ? 0 : 1;
}

LRESULT WebViewHost::HitTest(LPARAM lParam) {
  if (IsZoomed(hostWindow)) return HTCLIENT;
  // Signed: screens left of or above the primary one have negative
  // coordinates.
  POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
  ScreenToClient(hostWindow, &pt);
  RECT client = {};
  GetClientRect(hostWindow, &client);
  const int w = client.right - client.left;
  const int h = client.bottom - client.top;
  const int e = kResizeEdge;
  const int c = kResizeCorner;
  struct Zone {
    RECT area;
    LRESULT code;
  };
  const Zone zones[] = {
      {{e, 0, w - e, e}, HTTOP},
      {{0, e, e, h - e}, HTLEFT},
      {{w - e, e, w, h - c}, HTRIGHT},
      {{e, h - e, w - c, h}, HTBOTTOM},
      {{0, 0, e, e}, HTTOPLEFT},
      {{0, h - e, e, h}, HTBOTTOMLEFT},
      {{w - e, 0, w, e}, HTTOPRIGHT},
      {{w - c, h - c, w, h}, HTBOTTOMRIGHT},
  };
  for (const Zone& zone : zones) {
    if (PtInRect(&zone.area, pt)) return zone.code;
  }
  return HTCLIENT;
}

void __stdcall WebViewHost::PaintUpdated(wkeWebView view, void* hostWindow, HDC source, int x,
                                         int y, int width, int height) {
  HWND window = static_cast<HWND>(hostWindow);
  if (!IsWindow(window)) return;
  if (!(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_LAYERED)) {
    RECT changed = {x, y, x + width, y + height};
    InvalidateRect(window, &changed, TRUE);
    return;
  }
  // A layered window shows exactly what it is given: push the whole frame
  // with its per-pixel alpha so the page's transparent margin stays
  // see-through.
  BITMAP frame = {};
  HGDIOBJ bitmap = GetCurrentObject(source, OBJ_BITMAP);
  if (!bitmap || !GetObjectW(bitmap, sizeof(frame), &frame)) return;
  SIZE size = {frame.bmWidth, frame.bmHeight < 0 ? -frame.bmHeight : frame.bmHeight};
  HDC windowDc = GetDC(window);
  if (!UpdateLayeredFromDc(window, windowDc, source, size)) {
    // Some drivers refuse the engine's context itself; a copy in a bitmap
    // of the same kind goes through.
    HDC copyDc = CreateCompatibleDC(source);
    HBITMAP copy = CreateCompatibleBitmap(source, size.cx, size.cy);
    if (copyDc && copy) {
      HGDIOBJ old = SelectObject(copyDc, copy);
      BitBlt(copyDc, 0, 0, size.cx, size.cy, source, 0, 0, SRCCOPY | CAPTUREBLT);
      UpdateLayeredFromDc(window, windowDc, copyDc, size);
      SelectObject(copyDc, old);
    }
    if (copy) DeleteObject(copy);
    if (copyDc) DeleteDC(copyDc);
  }
  if (windowDc) ReleaseDC(window, windowDc);
}

static bool UpdateLayeredFromDc(HWND window, HDC windowDc, HDC source, SIZE size) {
  POINT origin = {0, 0};
  BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  return UpdateLayeredWindow(window, windowDc, nullptr, &size, source, &origin, 0, &blend,
                             ULW_ALPHA) != FALSE;
}

static unsigned KeyFlags(LPARAM lParam) {
  unsigned high = HIWORD(lParam);
  unsigned flags = 0;
  if (high & kKeyRepeatBit) flags |= WKE_REPEAT;
  if (high & kKeyExtendedBit) flags |= WKE_EXTENDED;
  return flags;
}

static unsigned MouseFlags(WPARAM wParam) {
  return static_cast<unsigned>(LOWORD(wParam)) & kMouseFlagBits;
}

// The context-menu message carries a window handle in wParam, not key
// states: read them from the keyboard state instead.
static unsigned CurrentMouseFlags() {
  unsigned flags = 0;
  if (GetKeyState(VK_CONTROL) < 0) flags |= WKE_CONTROL;
  if (GetKeyState(VK_SHIFT) < 0) flags |= WKE_SHIFT;
  if (GetKeyState(VK_LBUTTON) < 0) flags |= WKE_LBUTTON;
  if (GetKeyState(VK_MBUTTON) < 0) flags |= WKE_MBUTTON;
  if (GetKeyState(VK_RBUTTON) < 0) flags |= WKE_RBUTTON;
  return flags;
}

static bool IsEmptyRect(const RECT& r) { return r.left == r.right || r.top == r.bottom; }

}  // namespace zir
