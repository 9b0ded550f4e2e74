#include "dll_search.h"

#include <windows.h>

#include <delayimp.h>

namespace zir {

bool RestrictDllSearch() {
  // Looked up, not imported: an unpatched Windows 7 lacks it and must still start.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  auto set = reinterpret_cast<SetDefaultDllDirectoriesFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  return set && set(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
}

// The system DLLs the program delay-loads (cmake: zir_delay_load_system_dlls)
// are loaded by their full System32 path, never from the program's folder
// that the default search would try first. A null answer lets the helper
// load the name itself (and report the failure as it would anyway).
static FARPROC WINAPI LoadDelayedSystemDll(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary) return nullptr;
  char path[MAX_PATH];
  UINT length = GetSystemDirectoryA(path, MAX_PATH);
  size_t name = lstrlenA(info->szDll);
  if (length == 0 || length + 1 + name >= MAX_PATH) return nullptr;
  path[length] = '\\';
  lstrcpyA(path + length + 1, info->szDll);
  return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(LoadLibraryExA(path, nullptr, 0)));
}

}  // namespace zir

// The delay-load helper asks this hook before it loads a library.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = &zir::LoadDelayedSystemDll;
}
