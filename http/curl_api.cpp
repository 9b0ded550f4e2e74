// Binds libcurl's easy interface by name, once per process.
#include "curl_api.h"

#include <windows.h>

#include <string>

#include "library_loader.h"
#include "text.h"

namespace zir {

static const CurlApi* BindCurl();
static HMODULE CurlModule();
template <typename F>
static bool Bind(HMODULE module, const char* name, F& slot);

static const char kCurlLibrary[] = "libcurl.dll";

const CurlApi* Curl() {
  // A function-local static is initialised once even when the UI thread and
  // a worker arrive together.
  static const CurlApi* const api = BindCurl();
  return api;
}

bool CurlGlobalInit() {
  const CurlApi* curl = Curl();
  return curl && curl->global_init(CURL_GLOBAL_ALL) == CURLE_OK;
}

void CurlGlobalCleanup() {
  if (const CurlApi* curl = Curl()) curl->global_cleanup();
}

// Start-up has normally loaded the library already; otherwise load the copy
// beside the program by its full path, so no other folder on the search
// path (the current directory included) can supply a different one.
static HMODULE CurlModule() {
  if (HMODULE loaded = GetModuleHandleA(kCurlLibrary)) return loaded;
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  std::string path(self, length);
  const size_t slash = path.find_last_of("\\/");
  path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + kCurlLibrary;
  return LoadCarriedLibrary(std::wstring(AsWide(LocalToWide(path, kPathCodePage))));
}

template <typename F>
static bool Bind(HMODULE module, const char* name, F& slot) {
  slot = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return slot != nullptr;
}

static const CurlApi* BindCurl() {
  // Kept for the life of the process, like the library itself.
  static CurlApi api;
  HMODULE module = CurlModule();
  if (!module) return nullptr;
  const bool bound =
      Bind(module, "curl_global_init", api.global_init) && Bind(module, "curl_global_cleanup", api.global_cleanup) &&
      Bind(module, "curl_easy_init", api.easy_init) && Bind(module, "curl_easy_setopt", api.easy_setopt) &&
      Bind(module, "curl_easy_perform", api.easy_perform) && Bind(module, "curl_easy_getinfo", api.easy_getinfo) &&
      Bind(module, "curl_easy_cleanup", api.easy_cleanup) && Bind(module, "curl_easy_reset", api.easy_reset) &&
      Bind(module, "curl_easy_duphandle", api.easy_duphandle) && Bind(module, "curl_easy_escape", api.easy_escape) &&
      Bind(module, "curl_easy_unescape", api.easy_unescape) && Bind(module, "curl_free", api.free) &&
      Bind(module, "curl_slist_append", api.slist_append) &&
      Bind(module, "curl_slist_free_all", api.slist_free_all) && Bind(module, "curl_mime_init", api.mime_init) &&
      Bind(module, "curl_mime_free", api.mime_free) && Bind(module, "curl_mime_addpart", api.mime_addpart) &&
      Bind(module, "curl_mime_name", api.mime_name) && Bind(module, "curl_mime_type", api.mime_type) &&
      Bind(module, "curl_mime_data", api.mime_data) && Bind(module, "curl_mime_filedata", api.mime_filedata) &&
      Bind(module, "curl_mime_filename", api.mime_filename) && Bind(module, "curl_easy_strerror", api.easy_strerror);
  return bound ? &api : nullptr;
}

}  // namespace zir
