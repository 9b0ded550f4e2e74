// Waits until it is ended (at most ten minutes, so a forgotten one goes on its own).
#include <windows.h>

int main() {
  Sleep(10 * 60 * 1000);
  return 0;
}
