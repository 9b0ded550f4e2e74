#include "dll_search.h"

#include <windows.h>

namespace zir {

bool RestrictDllSearch() {
  // Looked up, not imported: an unpatched Windows 7 lacks it and must still start.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  auto set = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  return set && set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace zir
