// What the exported calls share: the handle check, text conversion and the
// short questions they ask the page.
#pragma once

#include <windows.h>

#include <string>

#include "engine.h"
#include "engine_abi.h"

#define NODE_API extern "C" __declspec(dllexport)

namespace node {

// The view behind a handle the host gives back, or null when it is none of
// ours or destroyed.
WebView* LiveView(wkeWebView view);
std::string Utf8Of(const wchar_t* text);
// Evaluates an expression that gives an array of numbers; false when the
// page does not answer with at least `count` of them.
bool QueryNumbers(WebView* view, const std::string& expression, double* out, size_t count);

}  // namespace node
