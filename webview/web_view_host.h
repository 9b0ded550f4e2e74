// WebViewHost: one web view of the engine on an existing top-level window.
//
// The host owns everything that binds the two: engine initialisation, the
// view, the replacement of the window's procedure (the window property
// "wkeEThis" points back at the host while the view exists), the paint
// callback that pushes each rendered frame onto the window, the engine event
// registrations and the window-size limits. UI thread only.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "callback_thunk.h"
#include "engine_api.h"
#include "script_binding.h"

namespace zir {

// The window property that holds the host's address while its view exists.
constexpr const wchar_t* kHostProperty = L"wkeEThis";

// Engine events, in the order of the host's thunk slots.
enum class WebViewEvent : int {
  TitleChanged,
  UrlChanged,
  UrlChangedWithFrame,
  AlertBox,
  ConfirmBox,
  PromptBox,
  Navigation,
  CreateView,
  DocumentReady,
  DocumentReadyWithFrame,
  LoadingFinished,
  Download,
  Console,
  LoadUrlBegin,
  LoadUrlEnd,
  PaintUpdated,  // registered by Create only
  ScriptContextCreated,
  ScriptContextWillBeReleased,
  NetworkResponse,
  MouseOverUrlChanged,
  MediaWillLoad,
};
constexpr int kWebViewEventCount = 21;

// Number of 32-bit arguments the engine passes to an event's callback (the
// view and the user data included); -1 for a value outside the enumeration.
int WebViewEventArgumentCount(WebViewEvent event);

// Handler of the loading-finished event (callee-cleans; reached through a
// thunk): view, user data, URL, wkeLoadingResult, failure reason.
using LoadingFinishedHandler = void(__stdcall*)(wkeWebView view, void* userData, wkeString url,
                                                int result, wkeString failedReason);

// The record wkeSetViewProxy takes, with texts converted from code page 936
// to UTF-8 and cut to fit their fields (at a character boundary).
wkeProxy MakeProxyRecord(int type, std::string_view host, uint16_t port,
                         std::string_view userName, std::string_view password);

// A top-down 32-bit BMP file of width x height pixels from `pixels`
// (width * height * 4 bytes, BGRA); empty when the sizes do not fit.
std::string MakeSnapshotBmp(const void* pixels, int width, int height);

class WebViewHost {
 public:
  WebViewHost();
  ~WebViewHost();
  // The host owns thunks and a window subclass: one owner only.
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // ---- message handling and painting --------------------------------------
  // The host's handling of one message of the host window; what it does not
  // handle goes to the window's previous procedure.
  LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // Applies the maximised rectangle and the track sizes to `info`; 0 when it
  // changed the record, 1 otherwise.
  int ApplyMinMaxInfo(MINMAXINFO* info);
  // Hit-test code of a point (lParam of WM_NCHITTEST, screen coordinates),
  // with 5 px resize edges and a 10 px bottom-right corner.
  LRESULT HitTest(LPARAM lParam);

  // ---- lifecycle ----------------------------------------------------------
  void ReleaseThunks();
  // Puts a new view on `window`. False when the host already has a view, the
  // window is not valid, or the engine cannot make a view.
  bool Create(HWND window, bool transparent, bool clickThrough);
  // Takes the view off the window and destroys it; safe without a view.
  void Destroy();

  HWND GetHostWindow() const;
  void SetMaximizedRect(int x, int y, int width, int height);
  void SetResizeBorder(bool enabled);
  wkeWebView GetView() const { return view; }

  // ---- view settings and editing -----------------------------------------
  // Engine debug option `name`; the value as text in code page 936 (sent as
  // UTF-8) or passed through as it is.
  void SetDebugConfig(const char* name, std::string_view value);
  void SetDebugConfigRaw(const char* name, const char* value);
  void SetNavigationToNewWindowEnabled(bool enabled);
  void SetTouchEnabled(bool enabled);
  void SetNpapiPluginsEnabled(bool enabled);
  void SetHeadlessEnabled(bool enabled);
  void SetDragEnabled(bool enabled);
  void SetMemoryCacheEnabled(bool enabled);
  void SetCspCheckEnabled(bool enabled);
  void Sleep();
  void Wake();
  bool IsAwake() const;
  void EditorSelectAll();
  void EditorUnSelect();
  void EditorCopy();
  void EditorCut();
  void EditorPaste();
  void EditorDelete();
  void EditorUndo();
  void EditorRedo();
  void SetMediaVolume(float volume);
  float GetMediaVolume() const;
  void SetUserKeyValue(const char* key, void* value);
  void* GetUserKeyValue(const char* key) const;
  wkeWebFrameHandle MainFrame() const;
  bool IsMainFrame(wkeWebFrameHandle frame) const;
  void CollectGarbage(long intervalMs);

  // ---- page and script ----------------------------------------------------
  void SetUserAgent(std::string_view userAgent);
  void SetUserAgentW(const std::u16string& userAgent);
  void Load(std::string_view urlOrHtml);
  void LoadW(const std::u16string& urlOrHtml);
  void LoadUrl(std::string_view url);
  void LoadUrlW(const std::u16string& url);
  // The page as HTML text (code page 936 / UTF-16); nothing is loaded from a
  // file or URL.
  void LoadHtml(std::string_view html);
  void LoadHtmlW(const std::u16string& html);
  void LoadFile(std::string_view path);
  void LoadFileW(const std::u16string& path);
  std::string GetUrlRaw() const;  // UTF-8 as the engine gives it
  std::string GetUrl() const;     // code page 936
  bool IsLoading() const;
  bool IsLoadingSucceeded() const;
  bool IsLoadingFailed() const;
  bool IsLoadingCompleted() const;
  bool IsDocumentReady() const;
  void StopLoading();
  void Reload();
  std::string GetTitle() const;
  std::u16string GetTitleW() const;
  int GetWidth() const;
  int GetHeight() const;
  int GetContentWidth() const;
  int GetContentHeight() const;
  void SetFocus();
  void KillFocus();
  // Runs a script as the body of a function in the page; its "return" value.
  jsValue RunScript(std::string_view script);
  jsValue RunScriptW(const std::u16string& script);
  jsValue RunUtf8Script(const std::string& script);
  // The page's global execution state, for converting RunScript results.
  jsExecState GlobalExec() const;
  void SetZoomFactor(float factor);
  float GetZoomFactor() const;
  int GetCursorType() const;
  std::string GetName() const;
  void SetName(const char* name);
  // Proxy of this view's requests; texts in code page 936.
  void SetProxy(int type, std::string_view host, uint16_t port, std::string_view userName,
                std::string_view password);
  // BMP file of the whole page; empty without a view or when the engine
  // cannot paint.
  std::string Snapshot();
  void MoveToCenter();

  // ---- events and limits --------------------------------------------------
  // Registers `handler` (callee-cleans, taking the event's arguments) for
  // `event`, replacing an earlier registration; `userData` reaches it as its
  // second argument. False without a view, for PaintUpdated (the host's own),
  // or when the engine lacks the event.
  bool RegisterEvent(WebViewEvent event, const void* handler, void* userData);
  bool OnLoadingFinished(LoadingFinishedHandler handler, void* userData);
  void SetMaxTrackSize(int width, int height);
  void SetMinTrackSize(int width, int height);
  // Offered every message first; a result of 1 ends the message's handling.
  void SetMessageCallback(WNDPROC callback);

  // ---- script functions ---------------------------------------------------
  // Makes `name` a global function of the pages of every view, taking
  // `argumentCount` arguments and answered by `handler`, through the host's
  // one bridge thunk (made on the first binding, freed with the host, not by
  // Destroy). False when the engine is not loaded or the thunk cannot be made.
  bool BindScriptFunction(const char* name, ScriptHandler handler, unsigned argumentCount);
  const CallbackThunk* bridgeThunk() const { return bridgeThunk_.get(); }

 private:
  static LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static void __stdcall PaintUpdated(wkeWebView view, void* hostWindow, HDC source, int x, int y,
                                     int width, int height);
  LRESULT PassOn(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMouse(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandlePaint(HWND window);
  void PlaceInputMethodWindows(HWND window);
  void ReplaceWindowProc(HWND window);

  wkeWebView view = nullptr;
  WNDPROC previousWindowProc = nullptr;
  HWND hostWindow = nullptr;
  bool resizeBorder = false;
  RECT maximizedRect = {0, 0, 0, 0};
  std::array<CallbackThunkPtr, kWebViewEventCount> eventThunks;
  SIZE maxTrackSize = {0, 0};
  SIZE minTrackSize = {0, 0};
  WNDPROC messageCallback = nullptr;
  CallbackThunkPtr bridgeThunk_;
};

}  // namespace zir
