// Exported calls: bound functions, script runs and script values.
#include "export_support.h"

using node::Engine;
using node::Utf8Of;
using node::ValueTable;
using node::Values;
using node::WebView;

// Turns the caller's handle into a view or null; the calls below test the result before they touch
// the view.
static WebView* Live(wkeWebView view) { return node::LiveView(view); }

// ---- script ----------------------------------------------------------------

NODE_API void __cdecl wkeJsBindFunction(const char* name, jsNativeFunction fn, void* param, unsigned argCount) {
  if (!name || !*name) return;
  Engine::Get().BindFunction(name, reinterpret_cast<void*>(fn), param, argCount);
}

// Differs from wkeRunJS only in its UTF-16 input, which is converted to UTF-8 because RunScript
// takes that. A dead view or null script gives undefined and runs nothing.
NODE_API jsValue __cdecl wkeRunJSW(wkeWebView view, const wchar_t* script) {
  WebView* v = Live(view);
  if (!v || !script) return ValueTable::kUndefined;
  return node::RunScript(v, Utf8Of(script));
}

NODE_API jsValue __cdecl wkeRunJS(wkeWebView view, const char* script) {
  WebView* v = Live(view);
  if (!v || !script) return ValueTable::kUndefined;
  return node::RunScript(v, script);
}

// The result points into the view itself, so it is valid only as long as the view is.
NODE_API jsExecState __cdecl wkeGlobalExec(wkeWebView view) {
  WebView* v = Live(view);
  return v ? &v->global : nullptr;
}

NODE_API int __cdecl jsArgCount(jsExecState es) { return es ? static_cast<int>(es->args.size()) : 0; }

// An index outside 0 to jsArgCount minus 1 gives undefined, as a missing argument does in
// JavaScript. The sign is tested before the cast, which would turn -1 into a huge size.
NODE_API jsValue __cdecl jsArg(jsExecState es, int index) {
  if (!es || index < 0 || static_cast<size_t>(index) >= es->args.size()) return ValueTable::kUndefined;
  return es->args[static_cast<size_t>(index)];
}

// The returned numbers are part of the exported interface and must stay as they are. An array has
// its own type name here, so it gives 6 and not the 3 of other objects.
NODE_API int __cdecl jsTypeOf(jsValue value) {
  const std::string& type = Values().Get(value).type;
  if (type == "number") return 0;
  if (type == "string") return 1;
  if (type == "boolean") return 2;
  if (type == "function") return 4;
  if (type == "undefined") return 5;
  if (type == "array") return 6;
  if (type == "null") return 7;
  return 3;  // objects, symbols and big integers
}

// These conversions ignore the exec state and only read fields that the value's table entry
// already holds, so no script runs.
NODE_API const wchar_t* __cdecl jsToTempStringW(jsExecState, jsValue value) { return Values().Get(value).utf16.c_str(); }
NODE_API const char* __cdecl jsToTempString(jsExecState, jsValue value) { return Values().Get(value).utf8.c_str(); }
NODE_API bool __cdecl jsToBoolean(jsExecState, jsValue value) { return Values().Get(value).truthy; }
NODE_API int __cdecl jsToInt(jsExecState, jsValue value) { return Values().Get(value).int32; }
NODE_API double __cdecl jsToDouble(jsExecState, jsValue value) { return Values().Get(value).number; }
NODE_API jsValue __cdecl jsUndefined() { return ValueTable::kUndefined; }
NODE_API jsValue __cdecl jsNull() { return ValueTable::kNull; }
NODE_API jsValue __cdecl jsTrue() { return ValueTable::kTrue; }
NODE_API jsValue __cdecl jsFalse() { return ValueTable::kFalse; }
// Booleans, null and undefined are fixed handles and add nothing to the table, unlike the numbers
// and strings below.
NODE_API jsValue __cdecl jsBoolean(bool value) { return value ? ValueTable::kTrue : ValueTable::kFalse; }
NODE_API jsValue __cdecl jsInt(int number) { return Values().AddNumber(number); }
NODE_API jsValue __cdecl jsDouble(double number) { return Values().AddNumber(number); }
NODE_API jsValue __cdecl jsStringW(jsExecState, const wchar_t* text) { return Values().AddString(Utf8Of(text)); }
NODE_API jsValue __cdecl jsString(jsExecState, const char* text) { return Values().AddString(text ? text : ""); }
