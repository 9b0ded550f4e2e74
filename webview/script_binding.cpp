#include "script_binding.h"

#include <memory>
#include <utility>

#include "callback_thunk.h"
#include "engine_binding.h"
#include "text.h"
#include "web_view_host.h"

namespace zir {

// The engine calls a bound function with (state, user data).
constexpr int kBridgeArgumentCount = 2;

jsValue __stdcall BridgeDispatcher(jsExecState state, void* userData) {
  if (!userData) return ScriptUndefined();
  return reinterpret_cast<ScriptHandler>(userData)(state);
}

bool WebViewHost::BindScriptFunction(const char* name, ScriptHandler handler, unsigned argumentCount) {
  auto bind = engine::wkeJsBindFunction();
  if (!bind || !name) return false;
  if (!bridgeThunk_) {
    // Made once and kept until the host goes: pages may call a bound
    // function at any time until the engine is gone.
    auto thunk = std::make_unique<CallbackThunk>(reinterpret_cast<const void*>(&BridgeDispatcher),
                                                 kBridgeArgumentCount);
    if (!thunk->valid()) return false;
    bridgeThunk_ = std::move(thunk);
  }
  bind(name, bridgeThunk_->as<wkeJsNativeFunction>(), reinterpret_cast<void*>(handler), argumentCount);
  return true;
}

std::string ScriptValueAsText(jsExecState state, jsValue value) {
  auto toText = engine::jsToTempStringW();
  if (!toText) return std::string();
  return WideToLocal(AsU16(toText(state, value)), kGbkCodePage);
}

std::string ScriptArgumentText(jsExecState state, int index) {
  auto arg = engine::jsArg();
  if (!arg) return std::string();
  return ScriptValueAsText(state, arg(state, index));
}

bool ScriptValueAsBool(jsExecState state, jsValue value) {
  auto toBool = engine::jsToBoolean();
  if (!toBool) return false;
  // The answer travels in al; a one-byte bool reads exactly that byte.
  return toBool(state, value);
}

int ScriptValueAsInt(jsExecState state, jsValue value) {
  auto toInt = engine::jsToInt();
  return toInt ? toInt(state, value) : 0;
}

jsValue ScriptUndefined() {
  auto undefinedValue = engine::jsUndefined();
  return undefinedValue ? undefinedValue() : 0;
}

jsValue ScriptFalse() {
  auto falseValue = engine::jsFalse();
  return falseValue ? falseValue() : 0;
}

}  // namespace zir
