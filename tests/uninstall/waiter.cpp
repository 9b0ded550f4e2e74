// Waits until it is ended (at most ten minutes, so a forgotten one goes on its own).
//
// waiter.exe <file> <ready file>: holds <file> open without delete sharing
// while it waits (a file in use that no removal can take), and writes
// <ready file> once it holds it, so a test waits for that instead of a guess.
#include <windows.h>

constexpr DWORD kLifetimeMs = 10 * 60 * 1000;

int main(int argc, char** argv) {
  HANDLE held = INVALID_HANDLE_VALUE;
  if (argc == 3) {
    held = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 1;
    HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  }
  Sleep(kLifetimeMs);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  return 0;
}
