// Exported calls: loading pages, their state, and the view's settings.
#include <windows.h>

#include <cctype>
#include <cwchar>

#include "export_support.h"

using node::Engine;
using node::Json;
using node::JsonObject;
using node::JsonQuote;
using node::Utf8Of;
using node::Values;
using node::WebView;

static WebView* Live(wkeWebView view) { return node::LiveView(view); }
static void LoadUrl(WebView* view, const std::string& url);
static bool IsUrl(const std::wstring& text);
static void EditorCommand(wkeWebView view, const char* command);

// ---- pages -----------------------------------------------------------------

NODE_API void __cdecl wkeLoadHTMLW(wkeWebView view, const wchar_t* html) {
  WebView* v = Live(view);
  if (!v) return;
  // The flags change before the command goes out, so a caller that polls right after this call
  // sees a load in progress and not the outcome of the previous page.
  v->loading = true;
  v->loadSucceeded = v->loadFailed = v->documentReady = false;
  v->url.clear();  // the page is text: no file and no URL
  Engine& engine = Engine::Get();
  // The callback captures the session id by value instead of the view pointer, so it does not
  // depend on the view still existing when the answer arrives.
  std::string session = v->sessionId;
  std::string params = JsonObject().Str("frameId", v->frameId).Str("html", Utf8Of(html)).Text();
  int id = engine.SendOrdered(v, "Page.setDocumentContent", params, [session](const Json& answer) {
    if (answer.IsObject() && answer["error"].IsNull()) return;
    Json reason;
    Json::Parse("{\"reason\":\"the page could not be loaded\"}", &reason);
    Engine::Get().QueueEvent(session, "node.loadFailed", std::move(reason));
  });
  // A zero id means the command did not go out, so the failure is queued here under the same event
  // name the callback uses; listeners have one path to handle.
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
  // This check must come before IsUrl, whose std::wstring parameter cannot be built from a null
  // pointer.
  if (!urlOrHtml) return;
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
  // GetFullPathNameW returns 0 on failure and the needed size when the buffer is too small, so
  // both cases leave before full is read. The view's load state is still untouched here.
  if (n == 0 || n >= MAX_PATH * 2) return;
  std::string local;
  if (node::RunningUnderWine()) {
    // The browser is a Linux program: it needs the file's Linux path.
    using UnixNameFn = char*(__cdecl*)(const wchar_t*);
    // The function is looked up at run time because only Wine's kernel32 exports it. The string it
    // returns comes from the process heap and must go back through HeapFree once copied.
    auto fn = reinterpret_cast<UnixNameFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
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
  // The loop works on UTF-8 bytes and needs them unsigned: isalnum is undefined for negative
  // values, and the shift must give an index from 0 to 15. The two bytes of é, C3 and A9, become
  // %C3%A9.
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

NODE_API const char* __cdecl wkeGetURL(wkeWebView view) {
  WebView* v = Live(view);
  // The pointer refers to the view's own string, so the next load, which rewrites url, can
  // invalidate it. Callers that keep the address must copy it.
  return v ? v->url.c_str() : "";
}

NODE_API const wchar_t* __cdecl wkeGetTitleW(wkeWebView view) {
  WebView* v = Live(view);
  if (!v) return L"";
  node::ScriptHandle value = node::RunScript(v, "return document.title");
  // The result is stored in the view so that the returned pointer outlives this call; the next
  // title request overwrites it.
  v->title = Values().Get(value).utf16;
  return v->title.c_str();
}

NODE_API const char* __cdecl wkeGetTitle(wkeWebView view) {
  WebView* v = Live(view);
  if (!v) return "";
  // Going through wkeGetTitleW also refreshes the wide title, so a pointer obtained earlier from
  // that call may no longer be valid.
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

NODE_API bool __cdecl wkeIsLoadingCompleted(wkeWebView view) {
  WebView* v = Live(view);
  // Completed covers success and failure alike. A view with neither outcome recorded is not
  // completed, even though it is not loading.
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
  // Written as a negated comparison so that NaN is refused together with zero and negative
  // factors.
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

NODE_API void __cdecl wkeSleep(wkeWebView view) {
  WebView* v = Live(view);
  if (!v) return;
  v->awake = false;
  Engine::Get().SendOrdered(v, "Page.stopScreencast", "{}");
}

NODE_API void __cdecl wkeWake(wkeWebView view) {
  WebView* v = Live(view);
  // A view already awake returns early, so repeated calls do not start the screencast again.
  if (!v || v->awake) return;
  v->awake = true;
  Engine::Get().SendOrdered(v, "Page.startScreencast", "{\"format\":\"png\",\"everyNthFrame\":1,\"maxWidth\":8192,\"maxHeight\":8192}");
}

NODE_API bool __cdecl wkeIsAwake(wkeWebView view) {
  WebView* v = Live(view);
  return v && v->awake;
}

NODE_API void __cdecl wkeSetMediaVolume(wkeWebView view, float volume) {
  // The volume is only remembered for wkeGetMediaVolume; no command goes to the browser.
  if (WebView* v = Live(view)) v->mediaVolume = volume;
}

NODE_API float __cdecl wkeGetMediaVolume(wkeWebView view) {
  WebView* v = Live(view);
  return v ? v->mediaVolume : 0.0f;
}

static void EditorCommand(wkeWebView view, const char* command) {
  WebView* v = Live(view);
  if (!v) return;
  // The command is quoted twice: JsonQuote turns copy into the script
  // document.execCommand("copy"), then Str escapes that whole script as a JSON value.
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

NODE_API void __cdecl wkeSetUserKeyValue(wkeWebView view, const char* key, void* value) {
  // A null key shares the entry of the empty key, and a repeated key replaces the earlier pointer.
  // The pointer is stored as given; nothing here frees the old or new value.
  if (WebView* v = Live(view)) v->userValues[key ? key : ""] = value;
}

NODE_API void* __cdecl wkeGetUserKeyValue(wkeWebView view, const char* key) {
  WebView* v = Live(view);
  if (!v) return nullptr;
  // Uses find because indexing would add an entry for an unknown key.
  auto it = v->userValues.find(key ? key : "");
  return it == v->userValues.end() ? nullptr : it->second;
}

// The genuine engine's spelling of the same call.
NODE_API void* __cdecl wkeGetUserKayValue(wkeWebView view, const char* key) { return wkeGetUserKeyValue(view, key); }

NODE_API wkeWebFrameHandle __cdecl wkeWebFrameGetMainFrame(wkeWebView view) {
  // The handle is one constant shared by all live views, so it does not tell which view it came
  // from.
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

static void LoadUrl(WebView* view, const std::string& url) {
  view->loading = true;
  view->loadSucceeded = view->loadFailed = view->documentReady = false;
  view->url = url;
  std::string session = view->sessionId;
  Engine::Get().SendOrdered(view, "Page.navigate", JsonObject().Str("url", url).Text(), [session](const Json& answer) {
    // Page.navigate can answer without a protocol error and still report a failed navigation in
    // result.errorText, so both places are checked. With an errorText of net::ERR_FAILED that text
    // becomes the reason; a protocol error without one gives "navigation failed".
    const Json& error = answer["result"]["errorText"];
    if (answer.IsObject() && answer["error"].IsNull() && error.IsNull()) return;
    std::string text = "{\"reason\":" + JsonQuote(error.IsString() ? error.Str() : std::string("navigation failed")) + "}";
    Json reason;
    Json::Parse(text, &reason);
    Engine::Get().QueueEvent(session, "node.loadFailed", std::move(reason));
  });
}

static bool IsUrl(const std::wstring& text) {
  for (const wchar_t* scheme : {L"http://", L"https://", L"file://", L"about:", L"data:"}) {
    if (text.compare(0, wcslen(scheme), scheme) == 0) return true;
  }
  return false;
}
