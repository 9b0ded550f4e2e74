// A program of the sample platform (server, console, starter, web server
// stand-in). Like the platform's real programs it keeps running until it is
// ended; it announces itself in "<name>.run" beside its file (process id,
// version, command line) so a check can tell which copy runs.
#include <windows.h>

#include <cstdio>
#include <cstring>

#ifndef ZIR_SAMPLE_VERSION
#define ZIR_SAMPLE_VERSION "1.0.0.0"
#endif

// A safety net, not a feature: a forgotten sample ends by itself after an hour.
constexpr DWORD kLifetimeMs = 60 * 60 * 1000;

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  char note[MAX_PATH + 8] = {};
  std::snprintf(note, sizeof note, "%s", self);
  if (char* dot = std::strrchr(note, '.')) std::strcpy(dot, ".run");
  if (FILE* f = std::fopen(note, "wb")) {
    std::fprintf(f, "pid=%lu\r\nversion=%s\r\ncommand=%s\r\n", GetCurrentProcessId(), ZIR_SAMPLE_VERSION,
                 commandLine ? commandLine : "");
    std::fclose(f);
  }
  Sleep(kLifetimeMs);
  return 0;
}
