// Times one `SevenZip` extraction through a 7-zip32.dll, the way the
// installer calls it, and prints the time and the process's peak memory.
// usage: archive_bench_extract <7-zip32.dll> <first volume> <output folder\>
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using SevenZipProc = int(WINAPI*)(HWND, const char*, char*, DWORD);

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: archive_bench_extract <dll> <archive> <folder\\>\n");
    return 2;
  }
  HMODULE library = LoadLibraryA(argv[1]);
  if (!library) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 2;
  }
  auto sevenZip = reinterpret_cast<SevenZipProc>(GetProcAddress(library, "SevenZip"));
  if (!sevenZip) return 2;
  std::string line = std::string("x \"") + argv[2] + "\" -hide -y -aoa -o\"" + argv[3] + "\"";
  static char output[10240];
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  int rc = sevenZip(nullptr, line.c_str(), output, sizeof output);
  QueryPerformanceCounter(&end);
  PROCESS_MEMORY_COUNTERS memory = {};
  memory.cb = sizeof memory;
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
  double seconds = static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
  // Our library says how many threads decoded at once, how many blocks they
  // took and what they held (0: another library).
  int decodingThreads = 0, blocksAhead = 0, heldMiB = 0;
  if (const char* threads = std::strstr(output, "Decoding threads: "))
    std::sscanf(threads, "Decoding threads: %d at most, %d blocks decoded ahead, %d MiB held", &decodingThreads,
                &blocksAhead, &heldMiB);
  std::printf("rc=%d seconds=%.3f peak_working_set_mb=%.1f peak_pagefile_mb=%.1f decoding_threads=%d "
              "blocks_ahead=%d held_mb=%d\n",
              rc, seconds, memory.PeakWorkingSetSize / 1048576.0, memory.PeakPagefileUsage / 1048576.0,
              decodingThreads, blocksAhead, heldMiB);
  if (rc != 0) std::printf("%s\n", output);
  FreeLibrary(library);
  return rc == 0 ? 0 : 1;
}
