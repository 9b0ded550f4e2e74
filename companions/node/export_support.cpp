#include "export_support.h"

#include <cwchar>

namespace node {

// A script run waits for its answer; a page that hangs must not hang the
// host for ever.
constexpr DWORD kScriptTimeoutMs = 10000;
constexpr DWORD kQueryTimeoutMs = 3000;

WebView* LiveView(wkeWebView view) { return Engine::Get().Live(view); }

std::string Utf8Of(const wchar_t* text) { return text ? Utf16ToUtf8(text, wcslen(text)) : std::string(); }

ScriptHandle RunScript(WebView* view, const std::string& bodyUtf8) {
  Engine& engine = Engine::Get();
  // Input and content sent before the script must be in the page first.
  engine.Barrier(view);
  Json result;
  std::string params =
      JsonObject().Str("expression", ScriptExpression(bodyUtf8)).Bool("returnByValue", true).Text();
  if (!engine.CallSync(view, "Runtime.evaluate", params, &result, kScriptTimeoutMs)) return ValueTable::kUndefined;
  if (!result["exceptionDetails"].IsNull()) return ValueTable::kUndefined;
  return Values().AddRecord(result["result"]["value"]);
}

bool QueryNumbers(WebView* view, const std::string& expression, double* out, size_t count) {
  Engine& engine = Engine::Get();
  engine.Barrier(view);
  Json result;
  if (!engine.CallSync(view, "Runtime.evaluate",
                       JsonObject().Str("expression", expression).Bool("returnByValue", true).Text(), &result,
                       kQueryTimeoutMs)) {
    return false;
  }
  const Json& list = result["result"]["value"];
  if (list.size() < count) return false;
  for (size_t i = 0; i < count; ++i) out[i] = list.at(i).Num();
  return true;
}

}  // namespace node
