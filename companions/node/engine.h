// The engine behind the exported calls: one browser and one DevTools
// connection for the process, any number of views, and the delivery of the
// browser's events to the host on its UI thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser_process.h"
#include "cdp_connection.h"
#include "cdp_json.h"
#include "frame_decoder.h"
#include "handles.h"
#include "script_values.h"

namespace node {

// The engine's callbacks, in the order of their registration calls.
enum class EventKind {
  TitleChanged, UrlChanged, UrlChanged2, AlertBox, ConfirmBox, PromptBox, Navigation, CreateView,
  DocumentReady, DocumentReady2, LoadingFinish, Download, Console, LoadUrlBegin, LoadUrlEnd, PaintUpdated,
  DidCreateScriptContext, WillReleaseScriptContext, NetResponse, MouseOverUrlChanged, WillMediaLoad, Count
};

struct Callback {
  void* function = nullptr;
  void* param = nullptr;
};

// Text handed to callbacks; valid during the call.
struct EngineString {
  std::string utf8;
  std::wstring utf16;
};

// What the reader thread and the UI thread share about one view.
// The background override of a transparent view: nothing behind the page.
constexpr char kSeeThroughBackground[] = "{\"color\":{\"r\":0,\"g\":0,\"b\":0,\"a\":0}}";

struct ViewChannel {
  std::mutex mutex;
  std::optional<Frame> frame;       // the newest decoded frame, not yet shown
  std::atomic<int> cursor{0};       // cursor kind under the mouse, as the page reports it
  std::atomic<bool> cursorQuery{false};
  std::atomic<int> cursorPoint{-1};  // the latest mouse position, (x << 16) | y
  std::atomic<bool> seeThrough{false};  // the view is transparent (wkeSetTransparent)
  // After a resize: the size the next frame should have, and whether the
  // screencast has delivered one of that size yet (under mutex).
  int expectedWidth = 0, expectedHeight = 0;
  bool sizedFrameSeen = true;
  int resizeSerial = 0;
};

enum CursorKind { kCursorPointer = 0, kCursorCross = 1, kCursorHand = 2, kCursorIBeam = 3, kCursorWait = 4,
                  kCursorHelp = 5, kCursorMove = 6, kCursorNotAllowed = 7, kCursorResizeEW = 8,
                  kCursorResizeNS = 9, kCursorResizeNESW = 10, kCursorResizeNWSE = 11 };

class WebView {
 public:
  WebView();
  ~WebView();

  // Browser side
  std::string targetId, sessionId, frameId;
  std::shared_ptr<ViewChannel> channel = std::make_shared<ViewChannel>();
  int orderedId = 0;  // last command that later scripts must see applied

  // Host side
  HWND host = nullptr;
  int width = 640, height = 480;
  bool transparent = false;
  bool dead = false;
  zir::UniqueDc dc;
  zir::UniqueGdiObject bitmap;
  HGDIOBJ previousBitmap = nullptr;
  uint32_t* bits = nullptr;
  // The next frame is reported whole: the first one, and the first after a
  // resize (the host's picture has the old size).
  bool wholeFrameDue = true;
  // A new document paints everything anew: while it loads and until the
  // first frame that changes anything after it has loaded, frames report
  // the whole view; later ones only what changed.
  bool newDocument = false;
  Callback callbacks[static_cast<int>(EventKind::Count)];
  ExecState global;

  // Page state
  std::string url;
  bool loading = false, loadSucceeded = false, loadFailed = false, documentReady = false;
  std::wstring title;
  std::string titleUtf8;
  std::string name;
  std::string userAgent;
  bool awake = true;
  float zoom = 1.0f;
  float mediaVolume = 1.0f;
  bool cookiesEnabled = true;
  std::map<std::string, void*> userValues;

  // Input
  int clickCount = 0;
  DWORD lastRightPressTick = 0;
  int lastRightX = -1, lastRightY = -1;
  wchar_t highSurrogate = 0;
  bool focused = false;

  bool MakeSurface(int w, int h);
  // Puts the frame into the surface; the rectangle of pixels that changed
  // (empty when none did).
  RECT ShowFrame(Frame& frame);
};

struct Binding {
  std::string name;
  void* function = nullptr;
  void* param = nullptr;
  unsigned argCount = 0;
};

class Engine {
 public:
  static Engine& Get();

  bool Initialize();
  bool IsInitialized() const { return window_ != nullptr; }

  WebView* CreateView();
  void DestroyView(WebView* view);
  // A handle the host gives back is one of ours and not destroyed.
  WebView* Live(void* handle);

  CdpConnection* Cdp() { return cdp_.get(); }
  // Sends a command for the view without waiting; scripts run later see it.
  int SendOrdered(WebView* view, const std::string& method, const std::string& params,
                  CdpConnection::Completion done = {});
  int SendAsync(WebView* view, const std::string& method, const std::string& params,
                CdpConnection::Completion done = {});
  bool CallSync(WebView* view, const std::string& method, const std::string& params, Json* result,
                DWORD timeoutMs);
  // Waits (bounded) until the view's ordered commands have been applied.
  void Barrier(WebView* view);

  // The page is asked for the cursor at the mouse's position; one question
  // at a time, and the last position is always asked for.
  void TrackCursor(WebView* view, int x, int y);

  // The screencast may skip the frame a resize causes when it comes while an
  // earlier frame is being acknowledged; a screenshot stands in for it.
  void RequestResizedFrame(WebView* view);

  void BindFunction(const std::string& name, void* function, void* param, unsigned argCount);
  void InstallBindings(WebView* view, const std::vector<Binding>& bindings);

  // Runs on the UI thread: queued events and new frames reach the host.
  void Deliver();
  void DeliverFrame(WebView* view);
  // Destroys every view (and with the last one the browser).
  void Finalize();
  // Process exit without other threads: leave the browser to its watchdog.
  static void ProcessExitIfStarted();
  // The library is being unloaded (no view and no reader thread is left, or
  // it could not be): nothing may call into its code any more.
  static void UnloadIfStarted();

  // A synthetic event for a view, as if the browser had sent it.
  void QueueEvent(const std::string& session, const std::string& method, Json params = {});

 private:
  struct QueuedEvent {
    std::string session;
    std::string method;
    Json params;
  };
  bool EnsureBrowser();
  void StopBrowser();
  void OnBrowserMessage(Json& message);  // reader thread
  void Notify();
  void HandleEvent(WebView* view, const std::string& method, const Json& params);
  void FreeDoomed();
  void AskCursor(const std::string& session, const std::shared_ptr<ViewChannel>& channel, int point);
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HWND window_ = nullptr;
  std::unique_ptr<BrowserProcess> browser_;
  std::unique_ptr<CdpConnection> cdp_;
  std::vector<WebView*> views_;
  std::vector<WebView*> doomed_;
  std::vector<Binding> bindings_;
  int dispatchDepth_ = 0;

  std::mutex queueMutex_;
  std::deque<QueuedEvent> queue_;
  std::map<std::string, std::shared_ptr<ViewChannel>> channels_;  // by session id
  std::atomic<bool> notifyPosted_{false};
};

// Calls a registered callback of the view, if any.
template <typename Fn, typename... Args>
void Fire(WebView* view, EventKind kind, Args... args) {
  const Callback& cb = view->callbacks[static_cast<int>(kind)];
  if (cb.function) reinterpret_cast<Fn>(cb.function)(view, cb.param, args...);
}

std::string ScriptExpression(const std::string& body);
ScriptHandle RunScript(WebView* view, const std::string& bodyUtf8);

}  // namespace node
