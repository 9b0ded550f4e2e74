#include "engine.h"

#include <algorithm>

namespace node {

constexpr UINT kMsgDeliver = WM_APP + 0x4E;
constexpr wchar_t kWindowClass[] = L"NodeEngineDelivery";
// Creating a view is one-time set-up; the browser answers in milliseconds,
// but a cold machine may be slow.
constexpr DWORD kSetupTimeoutMs = 15000;
// Commands a script must see applied (input, content) are answered fast;
// never stall the UI thread long for one that is lost.
constexpr DWORD kBarrierTimeoutMs = 5000;
constexpr DWORD kCloseTimeoutMs = 2000;

static std::string BindingWrapperSource(const Binding& binding);
static int CursorKindOf(const std::string& css);
static std::string InternalBindingName(const std::string& name);

WebView::WebView() { global.view = this; }

WebView::~WebView() {
  if (dc && previousBitmap) SelectObject(dc.get(), previousBitmap);
}

bool WebView::MakeSurface(int w, int h) {
  if (w < 1) w = 1;
  if (h < 1) h = 1;
  if (!dc) {
    dc.reset(CreateCompatibleDC(nullptr));
    if (!dc) return false;
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;  // top row first, as frames arrive
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* pixels = nullptr;
  HBITMAP created = CreateDIBSection(dc.get(), &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  if (!created) return false;
  std::vector<uint32_t> old;
  int oldW = width, oldH = height;
  if (bits) old.assign(bits, bits + size_t(oldW) * oldH);
  HGDIOBJ was = SelectObject(dc.get(), created);
  if (!previousBitmap) previousBitmap = was;
  bitmap.reset(created);
  bits = static_cast<uint32_t*>(pixels);
  width = w;
  height = h;
  wholeFrameDue = true;
  std::fill(bits, bits + size_t(w) * h, 0u);
  // Keep what was shown until the browser sends the frame of the new size.
  for (int y = 0; y < std::min(h, oldH) && !old.empty(); ++y) {
    std::copy_n(old.data() + size_t(y) * oldW, std::min(w, oldW), bits + size_t(y) * w);
  }
  return true;
}

RECT WebView::ShowFrame(Frame& frame) {
  RECT changed{0, 0, 0, 0};
  if (!bits) return changed;
  GdiFlush();
  bool whole = false;
  if (frame.width != width || frame.height != height || wholeFrameDue) {
    // A frame of another size (a resize in flight), the first one, or the
    // first of a new size: everything counts as changed.
    if (frame.width != width || frame.height != height) std::fill(bits, bits + size_t(width) * height, 0u);
    whole = true;
    wholeFrameDue = false;
  }
  int w = std::min(width, frame.width), h = std::min(height, frame.height);
  LONG left = width, right = 0, top = height, bottom = 0;
  for (int y = 0; y < h; ++y) {
    const uint32_t* src = frame.pixels.data() + size_t(y) * frame.width;
    uint32_t* dst = bits + size_t(y) * width;
    int first = 0;
    while (first < w && src[first] == dst[first]) ++first;
    if (first == w) continue;
    int last = w - 1;
    while (last > first && src[last] == dst[last]) --last;
    std::copy(src + first, src + last + 1, dst + first);
    left = std::min<LONG>(left, first);
    right = std::max<LONG>(right, last + 1);
    top = std::min<LONG>(top, y);
    bottom = y + 1;
  }
  bool any = right > left;
  if (any && (loading || newDocument)) {
    // Only a frame that changes something counts: one equal to what is
    // shown (the old document's, still in flight) leaves it to the next.
    whole = true;
    if (!loading) newDocument = false;
  }
  if (whole) {
    changed = {0, 0, width, height};
  } else if (any) {
    changed = {left, top, right, bottom};
  }
  return changed;
}

static Engine* g_engine = nullptr;

Engine& Engine::Get() {
  // Never destroyed: at process exit the reader thread is gone mid-flight
  // and its locks may be held, so nothing may wait on them.
  if (!g_engine) g_engine = new Engine;
  return *g_engine;
}

bool Engine::Initialize() {
  if (window_) return true;
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&Engine::WindowProc), &self);
  WNDCLASSW wc{};
  wc.lpfnWndProc = &Engine::WindowProc;
  wc.hInstance = self;
  wc.lpszClassName = kWindowClass;
  RegisterClassW(&wc);  // fails harmlessly when already registered
  // A message-only window on the UI thread: the reader thread posts to it,
  // and the host's own message loop delivers the events on the UI thread.
  window_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, self, nullptr);
  return window_ != nullptr;
}

LRESULT CALLBACK Engine::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kMsgDeliver) {
    Engine::Get().Deliver();
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool Engine::EnsureBrowser() {
  if (cdp_ && cdp_->IsOpen()) return true;
  StopBrowser();
  browser_ = std::make_unique<BrowserProcess>();
  if (!browser_->Start()) {
    browser_.reset();
    return false;
  }
  cdp_ = std::make_unique<CdpConnection>();
  if (!cdp_->Open(browser_->Connect(), [this](Json& m) { OnBrowserMessage(m); })) {
    StopBrowser();
    return false;
  }
  return true;
}

void Engine::StopBrowser() {
  if (cdp_) {
    if (cdp_->IsOpen()) {
      Json ignored;
      cdp_->Call("Browser.close", "{}", "", &ignored, kCloseTimeoutMs);
    }
    cdp_->Close();
    cdp_.reset();
  }
  if (browser_) {
    browser_->Stop();
    browser_.reset();
  }
}

void Engine::ProcessExitIfStarted() {
  Engine* engine = g_engine;
  if (!engine) return;
  if (engine->cdp_ && engine->cdp_->IsOpen()) engine->cdp_->SendFinal("Browser.close");
  if (engine->browser_) engine->browser_->StopAtExit();
}

void Engine::UnloadIfStarted() {
  Engine* engine = g_engine;
  if (!engine || !engine->window_) return;
  HWND window = engine->window_;
  engine->window_ = nullptr;
  auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window, GWLP_HINSTANCE));
  // A delivery message still queued must not reach code that is gone.
  SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcW));
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId() && DestroyWindow(window)) {
    // Loaded again (maybe at another address), the library registers anew.
    UnregisterClassW(kWindowClass, instance);
  }
}

void Engine::Finalize() {
  std::vector<WebView*> views = views_;
  for (WebView* v : views) DestroyView(v);
  StopBrowser();
}

WebView* Engine::CreateView() {
  if (!Initialize() || !EnsureBrowser()) {
    if (views_.empty()) StopBrowser();
    return nullptr;
  }
  auto view = std::make_unique<WebView>();
  Json result;
  if (!cdp_->Call("Target.createTarget", JsonObject().Str("url", "about:blank").Text(), "", &result, kSetupTimeoutMs)) {
    if (views_.empty()) StopBrowser();
    return nullptr;
  }
  view->targetId = result["targetId"].Str();
  if (!cdp_->Call("Target.attachToTarget", JsonObject().Str("targetId", view->targetId).Bool("flatten", true).Text(),
                  "", &result, kSetupTimeoutMs)) {
    cdp_->Send("Target.closeTarget", JsonObject().Str("targetId", view->targetId).Text(), "");
    if (views_.empty()) StopBrowser();
    return nullptr;
  }
  view->sessionId = result["sessionId"].Str();
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    channels_[view->sessionId] = view->channel;
  }
  WebView* v = view.get();
  view->MakeSurface(view->width, view->height);
  SendOrdered(v, "Page.enable", "{}");
  SendOrdered(v, "Runtime.enable", "{}");
  SendOrdered(v, "Emulation.setDeviceMetricsOverride",
              JsonObject().Int("width", v->width).Int("height", v->height).Num("deviceScaleFactor", 1)
                  .Bool("mobile", false).Text());
  // A headless page has no window focus of its own; without this, inputs
  // would not show a caret or take typed text.
  SendOrdered(v, "Emulation.setFocusEmulationEnabled", JsonObject().Bool("enabled", true).Text());
  InstallBindings(v, bindings_);
  if (cdp_->Call("Page.getFrameTree", "{}", v->sessionId, &result, kSetupTimeoutMs)) {
    v->frameId = result["frameTree"]["frame"]["id"].Str();
  }
  if (v->frameId.empty()) v->frameId = v->targetId;  // the main frame carries the target's id
  SendOrdered(v, "Page.startScreencast",
              JsonObject().Str("format", "png").Int("everyNthFrame", 1).Int("maxWidth", 8192)
                  .Int("maxHeight", 8192).Text());
  views_.push_back(view.release());
  return v;
}

void Engine::DestroyView(WebView* view) {
  if (!view || view->dead) return;
  view->dead = true;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    channels_.erase(view->sessionId);
  }
  if (cdp_ && cdp_->IsOpen()) cdp_->Send("Target.closeTarget", JsonObject().Str("targetId", view->targetId).Text(), "");
  doomed_.push_back(view);
  views_.erase(std::remove(views_.begin(), views_.end(), view), views_.end());
  // The last view takes the browser with it.
  if (views_.empty()) StopBrowser();
  if (dispatchDepth_ == 0) FreeDoomed();
}

void Engine::FreeDoomed() {
  for (WebView* v : doomed_) delete v;
  doomed_.clear();
}

WebView* Engine::Live(void* handle) {
  if (!handle) return nullptr;
  for (WebView* v : views_) {
    if (v == handle) return v;
  }
  return nullptr;
}

int Engine::SendOrdered(WebView* view, const std::string& method, const std::string& params,
                        CdpConnection::Completion done) {
  int id = SendAsync(view, method, params, std::move(done));
  if (id) view->orderedId = id;
  return id;
}

int Engine::SendAsync(WebView* view, const std::string& method, const std::string& params,
                      CdpConnection::Completion done) {
  if (!cdp_ || view->dead) return 0;
  return cdp_->Send(method, params, view->sessionId, std::move(done));
}

bool Engine::CallSync(WebView* view, const std::string& method, const std::string& params, Json* result,
                      DWORD timeoutMs) {
  if (!cdp_ || view->dead) return false;
  return cdp_->Call(method, params, view->sessionId, result, timeoutMs);
}

void Engine::Barrier(WebView* view) {
  if (cdp_ && view->orderedId) {
    cdp_->WaitAnswered(view->orderedId, kBarrierTimeoutMs);
    view->orderedId = 0;
  }
}

void Engine::RequestResizedFrame(WebView* view) {
  std::shared_ptr<ViewChannel> channel = view->channel;
  int serial;
  {
    std::lock_guard<std::mutex> lock(channel->mutex);
    channel->expectedWidth = view->width;
    channel->expectedHeight = view->height;
    channel->sizedFrameSeen = false;
    serial = ++channel->resizeSerial;
  }
  SendOrdered(view, "Page.captureScreenshot", "{\"format\":\"png\"}", [this, channel, serial](const Json& answer) {
    std::vector<uint8_t> png;
    Frame frame;
    if (!Base64Decode(answer["result"]["data"].Str(), &png) || !DecodePng(png, PngAlpha::Straight, &frame)) return;
    {
      std::lock_guard<std::mutex> lock(channel->mutex);
      if (channel->sizedFrameSeen || serial != channel->resizeSerial) return;
      channel->sizedFrameSeen = true;
      channel->frame = std::move(frame);
    }
    Notify();
  });
}

void Engine::TrackCursor(WebView* view, int x, int y) {
  int point = (std::clamp(x, 0, 0x7FFF) << 16) | std::clamp(y, 0, 0xFFFF);
  view->channel->cursorPoint = point;
  if (!view->channel->cursorQuery.exchange(true)) AskCursor(view->sessionId, view->channel, point);
}

void Engine::AskCursor(const std::string& session, const std::shared_ptr<ViewChannel>& channel, int point) {
  std::string expression =
      "(function(){var e=document.elementFromPoint(" + std::to_string(point >> 16) + "," +
      std::to_string(point & 0xFFFF) +
      ");if(!e)return 'default';var c=getComputedStyle(e).cursor;"
      "if(c==='auto'){c=e.closest('input,textarea,[contenteditable=\"\"],[contenteditable=true]')?'text':"
      "(e.closest('a[href]')?'pointer':'default');}return c;})()";
  auto answered = [this, session, channel, point](const Json& answer) {
    if (answer.IsObject()) channel->cursor = CursorKindOf(answer["result"]["result"]["value"].Str());
    channel->cursorQuery = false;
    // The mouse moved on while the page was asked: ask again for where it is.
    int latest = channel->cursorPoint;
    if (answer.IsObject() && latest != point && !channel->cursorQuery.exchange(true)) AskCursor(session, channel, latest);
  };
  if (!cdp_ || !cdp_->Send("Runtime.evaluate",
                           JsonObject().Str("expression", expression).Bool("returnByValue", true).Text(), session,
                           answered)) {
    channel->cursorQuery = false;
  }
}

void Engine::BindFunction(const std::string& name, void* function, void* param, unsigned argCount) {
  Binding binding{name, function, param, argCount};
  auto same = std::find_if(bindings_.begin(), bindings_.end(), [&](const Binding& b) { return b.name == name; });
  if (same != bindings_.end()) {
    *same = binding;  // rebinding only changes the native side
    return;
  }
  bindings_.push_back(binding);
  for (WebView* v : views_) InstallBindings(v, {binding});
}

void Engine::InstallBindings(WebView* view, const std::vector<Binding>& bindings) {
  for (const Binding& b : bindings) {
    std::string source = BindingWrapperSource(b);
    SendOrdered(view, "Runtime.addBinding", JsonObject().Str("name", InternalBindingName(b.name)).Text());
    SendOrdered(view, "Page.addScriptToEvaluateOnNewDocument", JsonObject().Str("source", source).Text());
    SendOrdered(view, "Runtime.evaluate", JsonObject().Str("expression", source).Text());
  }
}

void Engine::OnBrowserMessage(Json& message) {
  const std::string& method = message["method"].Str();
  const std::string& session = message["sessionId"].Str();
  if (method == "Page.screencastFrame") {
    // Decode here, off the UI thread; only the newest frame is kept.
    const Json& params = message["params"];
    std::shared_ptr<ViewChannel> channel;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      auto it = channels_.find(session);
      if (it != channels_.end()) channel = it->second;
    }
    if (cdp_) {
      // Another DevTools client leaving the page (a developer's, a test's)
      // clears the page's background override, and the canvas turns white:
      // a see-through view states it again with every frame it takes.
      if (channel && channel->seeThrough) {
        cdp_->Send("Emulation.setDefaultBackgroundColorOverride", kSeeThroughBackground, session);
      }
      cdp_->Send("Page.screencastFrameAck", JsonObject().Int("sessionId", params["sessionId"].Int()).Text(), session);
    }
    if (!channel) return;
    std::vector<uint8_t> png;
    Frame frame;
    if (!Base64Decode(params["data"].Str(), &png) || !DecodePng(png, PngAlpha::Premultiplied, &frame)) return;
    {
      std::lock_guard<std::mutex> lock(channel->mutex);
      if (frame.width == channel->expectedWidth && frame.height == channel->expectedHeight) {
        channel->sizedFrameSeen = true;
      }
      channel->frame = std::move(frame);
    }
    Notify();
    return;
  }
  if (method == "Page.javascriptDialogOpening" && cdp_) {
    // Answer at once: a dialog left open would stop the page's scripts, and
    // with them any script the UI thread is waiting for.
    const Json& params = message["params"];
    cdp_->Send("Page.handleJavaScriptDialog",
               JsonObject().Bool("accept", true).Str("promptText", params["defaultPrompt"].Str()).Text(), session);
  }
  if (method.empty()) return;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back({session, method, message["params"]});
  }
  Notify();
}

void Engine::QueueEvent(const std::string& session, const std::string& method, Json params) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back({session, method, std::move(params)});
  }
  Notify();
}

void Engine::Notify() {
  if (!notifyPosted_.exchange(true) && window_) PostMessageW(window_, kMsgDeliver, 0, 0);
}

void Engine::Deliver() {
  notifyPosted_ = false;
  ++dispatchDepth_;
  std::deque<QueuedEvent> events;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    events.swap(queue_);
  }
  for (QueuedEvent& e : events) {
    for (WebView* v : views_) {
      if (!v->dead && v->sessionId == e.session) {
        HandleEvent(v, e.method, e.params);
        break;
      }
    }
  }
  // Views may go away inside callbacks: walk a copy.
  std::vector<WebView*> views = views_;
  for (WebView* v : views) {
    if (!v->dead) DeliverFrame(v);
  }
  if (--dispatchDepth_ == 0) FreeDoomed();
}

void Engine::DeliverFrame(WebView* view) {
  std::optional<Frame> frame;
  {
    std::lock_guard<std::mutex> lock(view->channel->mutex);
    frame.swap(view->channel->frame);
  }
  if (!frame) return;
  RECT changed = view->ShowFrame(*frame);
  if (changed.right <= changed.left || changed.bottom <= changed.top) return;  // the same picture again
  using PaintFn = void(__cdecl*)(WebView*, void*, HDC, int, int, int, int);
  ++dispatchDepth_;
  Fire<PaintFn>(view, EventKind::PaintUpdated, view->dc.get(), int(changed.left), int(changed.top),
                int(changed.right - changed.left), int(changed.bottom - changed.top));
  if (--dispatchDepth_ == 0) FreeDoomed();
}

static std::string InternalBindingName(const std::string& name) { return "__nodeBinding_" + name; }

static std::string BindingWrapperSource(const Binding& binding) {
  // The page sees a plain global function with the declared parameter count;
  // each argument travels with its conversions made by the page itself.
  std::string params;
  for (unsigned i = 0; i < binding.argCount && i < 32; ++i) params += (i ? ",a" : "a") + std::to_string(i);
  std::string raw = JsonQuote(InternalBindingName(binding.name));
  return "(function(){var g=globalThis,raw=g[" + raw + "];if(typeof raw!=='function')return;"
         "try{delete g[" + raw + "]}catch(e){}"
         "var conv=" + std::string(kConvertSource) + ";"
         "g[" + JsonQuote(binding.name) + "]=function(" + params + "){var list=[];"
         "for(var i=0;i<arguments.length;i++)list.push(conv(arguments[i]));"
         "raw(JSON.stringify(list));};})()";
}

static int CursorKindOf(const std::string& c) {
  if (c == "pointer") return kCursorHand;
  if (c == "text" || c == "vertical-text") return kCursorIBeam;
  if (c == "crosshair") return kCursorCross;
  if (c == "wait" || c == "progress") return kCursorWait;
  if (c == "help") return kCursorHelp;
  if (c == "move" || c == "all-scroll") return kCursorMove;
  if (c == "not-allowed" || c == "no-drop") return kCursorNotAllowed;
  if (c == "ew-resize" || c == "e-resize" || c == "w-resize" || c == "col-resize") return kCursorResizeEW;
  if (c == "ns-resize" || c == "n-resize" || c == "s-resize" || c == "row-resize") return kCursorResizeNS;
  if (c == "nesw-resize" || c == "ne-resize" || c == "sw-resize") return kCursorResizeNESW;
  if (c == "nwse-resize" || c == "nw-resize" || c == "se-resize") return kCursorResizeNWSE;
  return kCursorPointer;
}

std::string ScriptExpression(const std::string& body) {
  // The script is a function body, so "return x" gives the value; the
  // newline ends a trailing line comment.
  return "(function(){var conv=" + std::string(kConvertSource) + ",v;"
         "try{v=(function(){" + body + "\n})();}catch(e){return ['exception','',false,0,'NaN'];}"
         "return conv(v);})()";
}

}  // namespace node
