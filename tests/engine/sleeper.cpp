// A stand-in for a platform program in the engine tests: it only waits, so a
// test can find it, replace its file and end it. Ends by itself after two
// minutes at most, so a failed test never leaves it behind for long.
#include <windows.h>

#include <cstdlib>

constexpr DWORD kDefaultLifetimeMs = 120000;

int main(int argc, char** argv) {
  DWORD lifetime = argc > 1 ? static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)) : kDefaultLifetimeMs;
  if (lifetime == 0 || lifetime > kDefaultLifetimeMs) lifetime = kDefaultLifetimeMs;
  Sleep(lifetime);
  return 0;
}
