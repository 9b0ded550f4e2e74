// Loads node.dll by full path and drives one view on a hidden host window:
// the calls of the host's engine contract, bound by name.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "engine_api.h"

namespace nodetest {

struct Engine {
#define NODETEST_MEMBER(name) name##Fn name = nullptr;
  ZIR_ENGINE_CORE_CALLS(NODETEST_MEMBER)
  ZIR_ENGINE_EXTRA_CALLS(NODETEST_MEMBER)
#undef NODETEST_MEMBER
  HMODULE module = nullptr;
  std::string missing;  // names the library does not export

  bool Load(const std::wstring& path) {
    module = LoadLibraryW(path.c_str());
    if (!module) return false;
#define NODETEST_BIND(name)                                                                     \
  name = reinterpret_cast<name##Fn>(reinterpret_cast<void*>(GetProcAddress(module, #name))); \
  if (!name) missing += #name " ";
    ZIR_ENGINE_CORE_CALLS(NODETEST_BIND)
    ZIR_ENGINE_EXTRA_CALLS(NODETEST_BIND)
#undef NODETEST_BIND
    return true;
  }
};

// node.dll of the same build: <build>/companions/node/node.dll, the test
// being <build>/tests/node/<name>.exe.
inline std::wstring EngineLibraryPath() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path = self;
  for (int up = 0; up < 3; ++up) path = path.substr(0, path.find_last_of(L'\\'));
  return path + L"\\companions\\node\\node.dll";
}

// Pumps the UI thread's messages until `done` or the time is up.
inline bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > timeoutMs) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

inline HWND MakeHostWindow(int width, int height) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"NodeTestHost";
  RegisterClassW(&wc);
  return CreateWindowExW(0, L"NodeTestHost", L"node test", WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                         wc.hInstance, nullptr);
}

// The pixel (x, y) of the 32-bit DIB selected into dc, 0xAARRGGBB.
inline uint32_t PixelOf(HDC dc, int x, int y) {
  HGDIOBJ bitmap = GetCurrentObject(dc, OBJ_BITMAP);
  DIBSECTION dib{};
  if (!bitmap || GetObjectW(bitmap, sizeof dib, &dib) != sizeof dib || !dib.dsBm.bmBits) return 0xDEADBEEF;
  if (x < 0 || y < 0 || x >= dib.dsBm.bmWidth || y >= dib.dsBm.bmHeight) return 0xDEADBEEF;
  const uint8_t* row = static_cast<const uint8_t*>(dib.dsBm.bmBits) + size_t(y) * dib.dsBm.bmWidthBytes;
  uint32_t value;
  memcpy(&value, row + size_t(x) * 4, 4);
  return value;
}

// A fresh folder for the test's temporary files (the browser profile goes
// there), so that the test can see it removed.
inline std::wstring MakePrivateTemp(const wchar_t* tag) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  std::wstring dir = std::wstring(base) + tag + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  SetEnvironmentVariableW(L"TMP", dir.c_str());
  SetEnvironmentVariableW(L"TEMP", dir.c_str());
  return dir;
}

inline int CountEntries(const std::wstring& dir, const wchar_t* pattern) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((dir + L"\\" + pattern).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int n = 0;
  do {
    ++n;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return n;
}

}  // namespace nodetest
