// The engine library (node.dll) and its functions, bound by name.
//
// Start-up writes the engine beside the program and loads it by its full
// path; every function is looked up by name the first time it is used, so the
// calls reach exactly that copy. The library is never loaded by bare name: a
// search through the current folder and PATH could pick up a stranger's DLL.
#pragma once

#include <string>

#include "engine_api.h"

namespace zir {

// The engine's file name beside the program.
constexpr const wchar_t* kEngineFileName = L"node.dll";

// Loads the engine from `fullPath` (must be an absolute path) and keeps it for
// the process. Later lookups use this module. False when it cannot be loaded.
bool EngineLoadLibrary(const std::wstring& fullPath);

// The module lookups use: the one EngineLoadLibrary loaded, else an already
// loaded module named node.dll; null when neither exists.
HMODULE EngineModule();

namespace engine {
// One accessor per export: engine::wkeResize() is the bound wkeResize, or
// null when the engine is not loaded or lacks it. A miss is not remembered,
// so a lookup before the engine is loaded does not stick.
#define ZIR_ENGINE_ACCESSOR(name) name##Fn name();
ZIR_ENGINE_CORE_CALLS(ZIR_ENGINE_ACCESSOR)
ZIR_ENGINE_EXTRA_CALLS(ZIR_ENGINE_ACCESSOR)
#undef ZIR_ENGINE_ACCESSOR
}  // namespace engine

}  // namespace zir
