// The browser's events, turned into the engine's callbacks on the UI thread.
#include <algorithm>

#include "engine.h"
#include "engine_abi.h"

namespace node {

// Takes one browser event at a time, updates the view's load state, address or title, and then
// calls the host function registered for that kind. State is written before the callback runs, so
// a host that queries the view from inside it sees the new values. A callback may destroy the
// view, which is why the dead flag is tested before a second one is fired. Some events are made by
// the engine itself, under names starting with "node.", and come through the same path as the
// browser's own. The strings handed out live on the stack here and end with the event.
static EngineString MakeString(const std::string& utf8);
static int ConsoleLevel(const std::string& type);
static std::string ConsoleText(const Json& args);

// The method name picks one branch, and names not listed are ignored. A page load normally passes
// through frameNavigated, then domContentEventFired, then loadEventFired, and each step sets the
// flags that the wkeIs calls report.
void Engine::HandleEvent(WebView* view, const std::string& method, const Json& params) {
  if (method == "Page.loadEventFired" || method == "node.loadFailed") {
    bool failed = method == "node.loadFailed";
    view->loading = false;
    view->newDocument = true;
    view->loadFailed = failed;
    view->loadSucceeded = !failed;
    EngineString url = MakeString(view->url);
    EngineString reason = MakeString(failed ? params["reason"].Str() : std::string());
    Fire<wkeLoadingFinishCallback>(view, EventKind::LoadingFinish, &url, failed ? WKE_LOADING_FAILED : WKE_LOADING_SUCCEEDED,
                                   &reason);
    // The load event carries no title, so the page is asked for it, but only when someone listens.
    // The dead test comes first because the callback just fired may have destroyed the view.
    if (!failed && !view->dead && view->callbacks[static_cast<int>(EventKind::TitleChanged)].function) {
      std::string session = view->sessionId;
      // The answer arrives later, when the view may be gone, so the lambda keeps the session id
      // instead of the view pointer. It queues a node.title event, which brings the title back
      // through HandleEvent.
      SendAsync(view, "Runtime.evaluate",
                JsonObject().Str("expression", "document.title").Bool("returnByValue", true).Text(),
                [this, session](const Json& answer) {
                  Json title;
                  std::string text = "{\"title\":" + JsonQuote(answer["result"]["result"]["value"].Str()) + "}";
                  if (Json::Parse(text, &title)) QueueEvent(session, "node.title", std::move(title));
                });
    }
  } else if (method == "node.title") {
    view->title = Utf8ToUtf16(params["title"].Str());
    EngineString title = MakeString(params["title"].Str());
    Fire<wkeTitleChangedCallback>(view, EventKind::TitleChanged, &title);
  } else if (method == "Page.domContentEventFired") {
    view->documentReady = true;
    Fire<wkeDocumentReadyCallback>(view, EventKind::DocumentReady);
    if (!view->dead) Fire<wkeDocumentReady2Callback>(view, EventKind::DocumentReady2, NODE_MAIN_FRAME);
  } else if (method == "Page.frameNavigated") {
    const Json& frame = params["frame"];
    // Only a child frame has a parentId. Without this return, an embedded frame would overwrite
    // the view's address and frame id with its own.
    if (!frame["parentId"].IsNull()) return;
    // Script contexts are matched against this id further down, so it has to follow the main
    // frame.
    view->frameId = frame["id"].Str();
    view->url = frame["url"].Str();
    view->documentReady = false;
    view->newDocument = true;
    EngineString url = MakeString(view->url);
    Fire<wkeURLChangedCallback>(view, EventKind::UrlChanged, &url);
    if (!view->dead) Fire<wkeURLChangedCallback2>(view, EventKind::UrlChanged2, NODE_MAIN_FRAME, &url);
  } else if (method == "Runtime.bindingCalled") {
    const std::string& internal = params["name"].Str();
    const std::string prefix = "__nodeBinding_";
    // rfind with start 0 can only match at the beginning, which makes it a prefix test. For
    // example "__nodeBinding_save" passes and leaves "save", the name given to wkeJsBindFunction.
    if (internal.rfind(prefix, 0) != 0) return;
    std::string name = internal.substr(prefix.size());
    auto binding = std::find_if(bindings_.begin(), bindings_.end(), [&](const Binding& b) { return b.name == name; });
    if (binding == bindings_.end() || !binding->function) return;
    Json records;
    if (!Json::Parse(params["payload"].Str(), &records)) return;
    // Lives on the stack: the bound function may read its arguments only until it returns. The
    // payload is a list of records, and each becomes a handle at the same index, so jsArg(es, 0)
    // is the page's first argument.
    ExecState state;
    state.view = view;
    for (size_t i = 0; i < records.size(); ++i) state.args.push_back(Values().AddRecord(records.at(i)));
    // The page called without waiting (a binding cannot answer it), so the
    // function's value has no one to go to.
    reinterpret_cast<jsNativeFunction>(binding->function)(&state, binding->param);
  } else if (method == "Runtime.consoleAPICalled") {
    EngineString message = MakeString(ConsoleText(params["args"]));
    const Json& top = params["stackTrace"]["callFrames"].at(0);
    EngineString source = MakeString(top["url"].Str());
    EngineString stack = MakeString(top["functionName"].Str());
    // The browser counts lines from 0 and the host from 1, so lineNumber 11 is reported as 12. The
    // stack text is just the name of the innermost function.
    Fire<wkeConsoleCallback>(view, EventKind::Console, ConsoleLevel(params["type"].Str()), &message, &source,
                             static_cast<unsigned>(top["lineNumber"].Int() + 1), &stack);
  } else if (method == "Page.javascriptDialogOpening") {
    // Already answered by the reader thread; the host is told afterwards.
    const std::string& type = params["type"].Str();
    EngineString message = MakeString(params["message"].Str());
    if (type == "alert") {
      Fire<wkeAlertBoxCallback>(view, EventKind::AlertBox, &message);
    } else if (type == "confirm") {
      Fire<wkeConfirmBoxCallback>(view, EventKind::ConfirmBox, &message);
    } else if (type == "prompt") {
      EngineString fallback = MakeString(params["defaultPrompt"].Str());
      EngineString result = MakeString(params["defaultPrompt"].Str());
      Fire<wkePromptBoxCallback>(view, EventKind::PromptBox, &message, &fallback, &result);
    }
  } else if (method == "Runtime.executionContextCreated") {
    const Json& context = params["context"];
    // The page's own script world is the default context; isolated worlds and child frames are
    // passed over. The frame id must already be known from frameNavigated for the comparison to
    // match.
    if (!context["auxData"]["isDefault"].Bool() || context["auxData"]["frameId"].Str() != view->frameId) return;
    Fire<wkeDidCreateScriptContextCallback>(view, EventKind::DidCreateScriptContext, NODE_MAIN_FRAME,
                                            reinterpret_cast<void*>(static_cast<intptr_t>(context["id"].Int())), 0, 0);
  }
}

// Fills both encodings at once, so wkeGetString and wkeGetStringW can each return a pointer
// without converting.
static EngineString MakeString(const std::string& utf8) {
  EngineString s;
  s.utf8 = utf8;
  s.utf16 = Utf8ToUtf16(utf8);
  return s;
}

// A failed assertion counts as an error, and types without a level of their own, such as "table",
// are plain log lines.
static int ConsoleLevel(const std::string& type) {
  if (type == "warning") return WKE_CONSOLE_WARNING;
  if (type == "error" || type == "assert") return WKE_CONSOLE_ERROR;
  if (type == "debug") return WKE_CONSOLE_DEBUG;
  if (type == "info") return WKE_CONSOLE_INFO;
  return WKE_CONSOLE_LOG;
}

// Joins the arguments with single spaces, taking strings as they are and other values by the
// browser's description. The call console.log("n", 5) gives "n 5"; an undefined argument has no
// description and shows its type name.
static std::string ConsoleText(const Json& args) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    const Json& arg = args.at(i);
    if (i) text += ' ';
    const Json& value = arg["value"];
    if (value.IsString()) {
      text += value.Str();
    } else if (!arg["description"].IsNull()) {
      text += arg["description"].Str();
    } else if (!arg["unserializableValue"].IsNull()) {
      text += arg["unserializableValue"].Str();
    } else {
      text += arg["type"].Str();
    }
  }
  return text;
}

}  // namespace node
