// Loading the libraries the installer carries (libcurl, the web engine, the
// archiver), which it writes beside itself. That folder is often a download
// folder where anyone may have left a DLL named like a system one
// (crypt32.dll, bcrypt.dll, windowscodecs.dll): the libraries a carried one
// imports must come from System32, never from the folder beside it.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace zir {

// How the imports of a carried library are kept to System32.
enum class ImportSearch {
  // LOAD_LIBRARY_SEARCH_SYSTEM32 on the load; where the system refuses the
  // flag (Windows 7 without KB2533623), kPreloadFromSystem32.
  kSystem32Only,
  // Each library the file imports is loaded first from System32 by its full
  // path; the loader then binds the carried library to those already loaded
  // modules by name and looks in no folder for them.
  kPreloadFromSystem32,
};

// Loads the library at the absolute `path` with its imports from System32
// only; null on failure (GetLastError says why). The caller keeps the file
// from changing until this returns (PlaceCarriedLibrary's held handle).
HMODULE LoadCarriedLibrary(const std::wstring& path, ImportSearch search = ImportSearch::kSystem32Only);

// The names of the libraries a PE image (file layout) imports, in the order
// of its import table; empty for what is not a PE image with imports.
std::vector<std::string> ImportedLibraryNames(std::string_view image);

}  // namespace zir

#endif  // _WIN32
