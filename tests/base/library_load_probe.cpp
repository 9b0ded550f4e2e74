// Loads one library the way its first argument says, in a process of its
// own (a planted DLL, once loaded, would stay bound by name for the rest of
// a test process):
//   library_load_probe carried|preload|beside <full path of the library>
// carried: LoadCarriedLibrary; preload: its fallback for systems without the
// search flags; beside: the flags the installer used before, which let the
// library's imports come from its own folder. Exit code 0 when it loaded.
#include <windows.h>

#include <string>

#include "library_loader.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring mode = argv[1], path = argv[2];
  HMODULE module = nullptr;
  if (mode == L"carried") module = zir::LoadCarriedLibrary(path);
  else if (mode == L"preload") module = zir::LoadCarriedLibrary(path, zir::ImportSearch::kPreloadFromSystem32);
  else if (mode == L"beside")
    module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module ? 0 : 1;
}
