// Script functions bound into the page, and the script-value conversions the
// program's handlers use.
//
// Every bound function goes through one native entry, BridgeDispatcher,
// reached through one shared thunk that the web view host owns
// (WebViewHost::BindScriptFunction); the bound functions are told apart by
// their user data, the handler's address.
#pragma once

#include <string>

#include "engine_api.h"

namespace zir {

// A bound function's handler: callee-cleans, takes the execution state of
// the current call and answers a script value.
using ScriptHandler = jsValue(__stdcall*)(jsExecState state);

// The engine's entry for every bound function (reached through the shared
// thunk, so callee-cleans): calls the handler at `userData` with `state`
// and returns its value unchanged; undefined when userData is 0.
jsValue __stdcall BridgeDispatcher(jsExecState state, void* userData);

// Argument `index` of the current call as text in code page 936 (JavaScript's
// ToString); empty when the engine is missing.
std::string ScriptArgumentText(jsExecState state, int index);
// JavaScript's ToBoolean / ToInt32 of a value, in the given execution state.
bool ScriptValueAsBool(jsExecState state, jsValue value);
int ScriptValueAsInt(jsExecState state, jsValue value);
// A value as text in code page 936 (ToString).
std::string ScriptValueAsText(jsExecState state, jsValue value);
// The script values undefined and false.
jsValue ScriptUndefined();
jsValue ScriptFalse();

}  // namespace zir
