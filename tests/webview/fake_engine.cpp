// A stand-in engine for the host's unit tests: exports the engine calls the
// host binds, logs every call as one line ("name arg arg ..."), and lets the
// test fire the callbacks the host registered, as the engine would
// (caller-cleans, user data second).
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>

#include "engine_api.h"

// C linkage keeps the exported names undecorated by C++, so they can be looked up by plain name.
#define FAKE_EXPORT extern "C" __declspec(dllexport)

namespace {

// The object behind each wkeWebView handed out here. It owns its DC and bitmap, which MakeFrame
// creates and releases.
struct FakeView {
  HWND window = nullptr;
  int width = 0;
  int height = 0;
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  // The bitmap the DC was created with, kept so it can be selected back before ours is deleted.
  HGDIOBJ oldBitmap = nullptr;
  // Points into the bitmap's own memory, so it is usable only while that bitmap exists.
  uint32_t* bits = nullptr;
  wkePaintUpdatedCallback paint = nullptr;
  void* paintParam = nullptr;
};

std::string g_log;
std::string g_taken;
std::map<std::string, int> g_settings;
bool g_initialized = false;
// The most recently created view, the target of fakeFire and fakePaint. Destroying it leaves null
// here, even if an older view still exists.
FakeView* g_lastView = nullptr;
struct Registration {
  void* callback = nullptr;
  void* param = nullptr;
};
// Keyed by the registering call's name alone, not by view: a later registration under the same
// name replaces the earlier one.
std::map<std::string, Registration> g_registrations;
struct Bound {
  wkeJsNativeFunction fn = nullptr;
  void* param = nullptr;
  unsigned argCount = 0;
};
std::map<std::string, Bound> g_bound;
wkeProxy g_lastProxy = {};
std::wstring g_tempText;

// A key the test has not set reads as 0, so by default creation succeeds, events are reported as
// not consumed and new frames are filled with 0.
int Setting(const char* key) {
  auto it = g_settings.find(key);
  return it == g_settings.end() ? 0 : it->second;
}

std::string Utf8(const wchar_t* w) {
  if (!w) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  // The count n includes the terminator: a character of three UTF-8 bytes gives n = 4 and a string
  // of 3. An empty text gives n = 1 and skips the second conversion.
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void Log(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  // Text beyond 511 characters is cut to fit the buffer; the line break is added afterwards, so a
  // cut entry still ends its line.
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  g_log += line;
  g_log += '\n';
}

// Replaces the view's frame. A width or height of zero or less only releases the old one and
// leaves dc null, which is how wkeDestroyWebView uses it.
void MakeFrame(FakeView* v, int width, int height) {
  if (v->dc) {
    // A bitmap should not be deleted while selected into a DC, so the original goes back in first.
    SelectObject(v->dc, v->oldBitmap);
    DeleteObject(v->bitmap);
    DeleteDC(v->dc);
    v->dc = nullptr;
  }
  v->width = width;
  v->height = height;
  if (width <= 0 || height <= 0) return;
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  // A negative height makes the bitmap top-down, so row 0 is the top row and pixel (x, y) is
  // bits[y * width + x].
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  v->dc = CreateCompatibleDC(nullptr);
  v->bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  v->bits = static_cast<uint32_t*>(bits);
  v->oldBitmap = SelectObject(v->dc, v->bitmap);
  uint32_t colour = static_cast<uint32_t>(Setting("frameColour"));
  // At 32 bits a pixel the rows have no padding, so one flat loop covers the frame. The colour is
  // read here, so a later change of frameColour shows only after the next resize.
  for (int i = 0; i < width * height; ++i) v->bits[i] = colour;
}

FakeView* AsView(wkeWebView view) { return reinterpret_cast<FakeView*>(view); }

// The log line carries the user data pointer, so a test can compare it with what the host passed.
void Register(const char* name, wkeWebView view, void* callback, void* param) {
  Log("%s %p", name, param);
  g_registrations[name] = {callback, param};
}

}  // namespace

// ---- test controls ---------------------------------------------------------

FAKE_EXPORT const char* fakeTakeLog() {
  // The swap moves the log into g_taken, which keeps the returned pointer valid until the next
  // call; the clear then drops the previously taken text that landed in g_log.
  g_taken.swap(g_log);
  g_log.clear();
  return g_taken.c_str();
}
// A setting stays in force until it is set again; taking the log does not reset it.
FAKE_EXPORT void fakeSet(const char* key, int value) { g_settings[key] = value; }
FAKE_EXPORT const wkeProxy* fakeLastProxy() { return &g_lastProxy; }

// Calls the callback registered under `name` with (view, user data, a1..a5).
FAKE_EXPORT void fakeFire(const char* name, void* a1, void* a2, void* a3) {
  auto it = g_registrations.find(name);
  if (it == g_registrations.end() || !it->second.callback) return;
  using Five = void(__cdecl*)(wkeWebView, void*, void*, void*, void*);
  // The callback is called as if it took three pointers after the user data, whatever its own
  // type. Under __cdecl the caller removes the arguments from the stack.
  reinterpret_cast<Five>(it->second.callback)(reinterpret_cast<wkeWebView>(g_lastView),
                                              it->second.param, a1, a2, a3);
}

FAKE_EXPORT jsValue fakeCallBound(const char* name, jsExecState es) {
  auto it = g_bound.find(name);
  // An unbound name yields -1 without calling anything.
  if (it == g_bound.end()) return -1;
  return it->second.fn(es, it->second.param);
}

FAKE_EXPORT unsigned fakeBoundArgCount(const char* name) {
  auto it = g_bound.find(name);
  return it == g_bound.end() ? 0 : it->second.argCount;
}

// The engine rendered (x, y, w, h): calls the paint-updated callback.
FAKE_EXPORT void fakePaint(int x, int y, int w, int h) {
  FakeView* v = g_lastView;
  // Nothing is drawn here: the callback gets the view's DC with the frame as MakeFrame filled it,
  // and the rectangle exactly as the test gave it.
  if (v && v->paint) v->paint(reinterpret_cast<wkeWebView>(v), v->paintParam, v->dc, x, y, w, h);
}

// ---- engine calls ----------------------------------------------------------

FAKE_EXPORT void wkeInitialize() {
  Log("wkeInitialize");
  g_initialized = true;
}
FAKE_EXPORT bool wkeIsInitialize() { return g_initialized; }
FAKE_EXPORT wkeWebView wkeCreateWebView() {
  Log("wkeCreateWebView");
  // The attempt is logged before it fails, and g_lastView keeps its former value.
  if (Setting("failCreate")) return nullptr;
  g_lastView = new FakeView();
  return reinterpret_cast<wkeWebView>(g_lastView);
}
FAKE_EXPORT void wkeDestroyWebView(wkeWebView view) {
  Log("wkeDestroyWebView");
  FakeView* v = AsView(view);
  // Deleting the view does not free its GDI objects, so the frame is released first.
  MakeFrame(v, 0, 0);
  if (g_lastView == v) g_lastView = nullptr;
  delete v;
}
FAKE_EXPORT void wkeSetHandle(wkeWebView view, HWND window) {
  // Only whether a window was given is logged, because handle values differ from run to run.
  Log("wkeSetHandle %d", window ? 1 : 0);
  AsView(view)->window = window;
}
FAKE_EXPORT HWND wkeGetHostHWND(wkeWebView view) { return AsView(view)->window; }
FAKE_EXPORT void wkeSetTransparent(wkeWebView, bool transparent) {
  Log("wkeSetTransparent %d", transparent ? 1 : 0);
}
// Each call builds a new DC and bitmap even for an unchanged size, so a DC fetched earlier through
// wkeGetViewDC must be fetched again. No paint callback follows; the test triggers that with
// fakePaint.
FAKE_EXPORT void wkeResize(wkeWebView view, int width, int height) {
  Log("wkeResize %d %d", width, height);
  MakeFrame(AsView(view), width, height);
}
FAKE_EXPORT int wkeGetWidth(wkeWebView view) { return AsView(view)->width; }
FAKE_EXPORT int wkeGetHeight(wkeWebView view) { return AsView(view)->height; }
FAKE_EXPORT int wkeGetContentWidth(wkeWebView) { return Setting("contentWidth"); }
FAKE_EXPORT int wkeGetContentHeight(wkeWebView) { return Setting("contentHeight"); }
FAKE_EXPORT void wkeOnPaintUpdated(wkeWebView view, wkePaintUpdatedCallback cb, void* param) {
  Log("wkeOnPaintUpdated");
  // Kept in the view rather than in g_registrations, so fakePaint reaches this callback and
  // fakeFire does not.
  AsView(view)->paint = cb;
  AsView(view)->paintParam = param;
}
FAKE_EXPORT void wkeRepaintIfNeeded(wkeWebView) { Log("wkeRepaintIfNeeded"); }
FAKE_EXPORT HDC wkeGetViewDC(wkeWebView view) { return AsView(view)->dc; }
FAKE_EXPORT void wkePaint(wkeWebView view, void* bits, int pitch) {
  FakeView* v = AsView(view);
  Log("wkePaint %d %d %d", v->width, v->height, pitch);
  auto* out = static_cast<uint8_t*>(bits);
  // The pitch is the target's row length in bytes and may exceed width * 4. With a pitch of 2560,
  // pixel (3, 2) is written at byte 2 * 2560 + 3 * 4 = 5132.
  for (int y = 0; y < v->height; ++y)
    for (int x = 0; x < v->width; ++x)
      reinterpret_cast<uint32_t*>(out + y * pitch)[x] = v->bits[y * v->width + x];
}

FAKE_EXPORT bool wkeFireMouseEvent(wkeWebView, unsigned message, int x, int y, unsigned flags) {
  Log("wkeFireMouseEvent %u %d %d %u", message, x, y, flags);
  // The test picks the answer through "consume", shared by all the event calls, to see how the
  // host acts on a handled or an unhandled event.
  return Setting("consume") != 0;
}
FAKE_EXPORT bool wkeFireContextMenuEvent(wkeWebView, int x, int y, unsigned flags) {
  Log("wkeFireContextMenuEvent %d %d %u", x, y, flags);
  return Setting("consume") != 0;
}
FAKE_EXPORT bool wkeFireMouseWheelEvent(wkeWebView, int x, int y, int delta, unsigned flags) {
  Log("wkeFireMouseWheelEvent %d %d %d %u", x, y, delta, flags);
  return Setting("consume") != 0;
}
FAKE_EXPORT bool wkeFireKeyUpEvent(wkeWebView, unsigned key, unsigned flags, bool sys) {
  Log("wkeFireKeyUpEvent %u %u %d", key, flags, sys ? 1 : 0);
  return Setting("consume") != 0;
}
FAKE_EXPORT bool wkeFireKeyDownEvent(wkeWebView, unsigned key, unsigned flags, bool sys) {
  Log("wkeFireKeyDownEvent %u %u %d", key, flags, sys ? 1 : 0);
  return Setting("consume") != 0;
}
FAKE_EXPORT bool wkeFireKeyPressEvent(wkeWebView, unsigned key, unsigned flags, bool sys) {
  Log("wkeFireKeyPressEvent %u %u %d", key, flags, sys ? 1 : 0);
  return Setting("consume") != 0;
}
FAKE_EXPORT bool wkeFireWindowsMessage(wkeWebView, HWND, unsigned message, WPARAM, LPARAM,
                                       LRESULT* result) {
  Log("wkeFireWindowsMessage %u", message);
  // The result is written even when the message is then reported as not consumed.
  if (result) *result = 1;
  return Setting("consume") != 0;
}
FAKE_EXPORT void wkeSetFocus(wkeWebView) { Log("wkeSetFocus"); }
FAKE_EXPORT void wkeKillFocus(wkeWebView) { Log("wkeKillFocus"); }
FAKE_EXPORT wkeRect wkeGetCaretRect(wkeWebView) {
  Log("wkeGetCaretRect");
  return wkeRect{Setting("caretX"), Setting("caretY"), 1, 16};
}

FAKE_EXPORT void wkeLoadHTMLW(wkeWebView view, const wchar_t* html) {
  Log("wkeLoadHTMLW '%s'", Utf8(html).c_str());
  // Loading finishes at once: the callback runs inside this call, with success, so it must be
  // registered before the page is loaded. Without one the load is only logged.
  auto it = g_registrations.find("wkeOnLoadingFinish");
  if (it != g_registrations.end() && it->second.callback)
    reinterpret_cast<wkeLoadingFinishCallback>(it->second.callback)(
        view, it->second.param, nullptr, WKE_LOADING_SUCCEEDED, nullptr);
}
FAKE_EXPORT const utf8* wkeGetURL(wkeWebView) { return ""; }
FAKE_EXPORT void wkeSetViewProxy(wkeWebView, wkeProxy* proxy) {
  Log("wkeSetViewProxy");
  // Copied by value, so fakeLastProxy can still show it once the host's own structure is gone.
  g_lastProxy = *proxy;
}

FAKE_EXPORT void wkeOnLoadingFinish(wkeWebView v, wkeLoadingFinishCallback cb, void* p) {
  Register("wkeOnLoadingFinish", v, reinterpret_cast<void*>(cb), p);
}
FAKE_EXPORT void wkeOnTitleChanged(wkeWebView v, wkeTitleChangedCallback cb, void* p) {
  Register("wkeOnTitleChanged", v, reinterpret_cast<void*>(cb), p);
}

FAKE_EXPORT void wkeJsBindFunction(const char* name, wkeJsNativeFunction fn, void* param,
                                   unsigned argCount) {
  Log("wkeJsBindFunction %s %u", name, argCount);
  g_bound[name] = {fn, param, argCount};
}
FAKE_EXPORT jsValue wkeRunJSW(wkeWebView, const wchar_t* script) {
  std::string s = Utf8(script);
  Log("wkeRunJSW '%s'", s.c_str());
  // The result is the script's length in UTF-8 bytes, so a test can foresee it: "return 1" gives
  // 8.
  return static_cast<jsValue>(s.size());
}
FAKE_EXPORT jsValue wkeRunJS(wkeWebView, const utf8* script) {
  Log("wkeRunJS '%s'", script);
  return 0;
}
FAKE_EXPORT jsExecState wkeGlobalExec(wkeWebView) {
  // A fixed non-null marker that a test can recognise when the host passes it on; no call here
  // dereferences it.
  return reinterpret_cast<jsExecState>(uintptr_t{0x600D});
}
// Argument i of a call is the number 1000 + i; its text is "中文" and the number.
FAKE_EXPORT jsValue jsArg(jsExecState, int index) { return 1000 + index; }
FAKE_EXPORT const wchar_t* jsToTempStringW(jsExecState, jsValue value) {
  // Argument 2 has the value 1002 and so ends in "1002". The buffer is shared, so the next call
  // overwrites the text returned before.
  g_tempText = L"\u4e2d\u6587" + std::to_wstring(value);
  return g_tempText.c_str();
}
FAKE_EXPORT bool jsToBoolean(jsExecState, jsValue value) { return value != 0; }
FAKE_EXPORT int jsToInt(jsExecState, jsValue value) { return static_cast<int>(value); }
// Distinct fixed values, so a test can tell which of the two the host returned.
FAKE_EXPORT jsValue jsUndefined() { return static_cast<jsValue>(0x5555000000000001ULL); }
FAKE_EXPORT jsValue jsFalse() { return static_cast<jsValue>(0x5555000000000002ULL); }
