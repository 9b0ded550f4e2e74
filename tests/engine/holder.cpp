// Holds one file open with no sharing until it is ended (at most ten
// minutes), as a program of the platform or a scanner may: nobody else can
// open, rename or delete it meanwhile. Prints "holding" once it does.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::printf("holding\n");
  std::fflush(stdout);
  Sleep(10 * 60 * 1000);
  CloseHandle(file);
  return 0;
}
