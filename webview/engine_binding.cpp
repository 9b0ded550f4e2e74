#include "engine_binding.h"

#include <atomic>

#include "library_loader.h"

namespace zir {

static std::atomic<HMODULE> g_loadedEngine{nullptr};

static FARPROC LookUpEngineFunction(const char* name);

bool EngineLoadLibrary(const std::wstring& fullPath) {
  // A relative path would make LoadLibrary search; only take absolute ones
  // ("X:\..." or "\\server\...").
  bool absolute = (fullPath.size() > 2 && fullPath[1] == L':' &&
                   (fullPath[2] == L'\\' || fullPath[2] == L'/')) ||
                  (fullPath.size() > 2 && fullPath[0] == L'\\' && fullPath[1] == L'\\');
  if (!absolute) return false;
  // Its imports (windowscodecs among them) from System32 only, never from
  // the folder beside it.
  HMODULE module = LoadCarriedLibrary(fullPath);
  if (!module) return false;
  HMODULE expected = nullptr;
  // The first loaded copy stays in use; a second load only adds a reference
  // that the process end releases.
  g_loadedEngine.compare_exchange_strong(expected, module);
  return true;
}

HMODULE EngineModule() {
  if (HMODULE m = g_loadedEngine.load()) return m;
  return GetModuleHandleW(kEngineFileName);
}

static FARPROC LookUpEngineFunction(const char* name) {
  HMODULE module = EngineModule();
  return module ? GetProcAddress(module, name) : nullptr;
}

namespace engine {
#define ZIR_ENGINE_ACCESSOR(name)                                            \
  name##Fn name() {                                                          \
    static std::atomic<name##Fn> bound{nullptr};                             \
    name##Fn f = bound.load(std::memory_order_acquire);                      \
    if (!f) {                                                                \
      f = reinterpret_cast<name##Fn>(LookUpEngineFunction(#name));           \
      if (f) bound.store(f, std::memory_order_release);                      \
    }                                                                        \
    return f;                                                                \
  }
ZIR_ENGINE_CORE_CALLS(ZIR_ENGINE_ACCESSOR)
ZIR_ENGINE_EXTRA_CALLS(ZIR_ENGINE_ACCESSOR)
#undef ZIR_ENGINE_ACCESSOR
}  // namespace engine

}  // namespace zir
