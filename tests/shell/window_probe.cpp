// Test helper for the shell's end-to-end suite: reports the state of the
// installer's main window as Windows sees it (X tells nothing about a
// minimised window when no window manager runs).
// Usage: shell_window_probe.exe   ->  prints "iconic=<0|1> visible=<0|1> caption=<UTF-8>"
//        exit code 1 when no installer window exists.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  HWND window = FindWindowW(L"ZIRadazev", nullptr);
  if (!window) {
    std::puts("none");
    return 1;
  }
  wchar_t caption[256] = {};
  GetWindowTextW(window, caption, 256);
  char utf8[1024] = {};
  WideCharToMultiByte(CP_UTF8, 0, caption, -1, utf8, sizeof(utf8), nullptr, nullptr);
  std::printf("iconic=%d visible=%d caption=%s\n", IsIconic(window) ? 1 : 0, IsWindowVisible(window) ? 1 : 0, utf8);
  return 0;
}
