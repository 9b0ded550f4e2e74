// zir_bench_memmap <process name>: the memory map of a running Windows
// process (the first one of that name), one region a line, for
// tests/bench/memory/breakdown.py to join with the resident sizes that Linux
// reports for the same addresses:
//   R <base hex> <size hex> <state> <type> <allocation base hex> <protection hex> <owner>
// state: commit|reserve; type: image|mapped|private; owner: the module file
// of an image region, the file of a mapped one, "heap" for a private region
// that the process's heaps own, else "-".
//
// zir_bench_memmap --window <stop file>: the floor of any Wine GUI program, to
// hold the installer against: a 640x420 layered window with a DIB of that
// size, shown until <stop file> exists. Map it from a second run of the probe
// (which never maps itself).
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

DWORD FindProcess(const wchar_t* name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
    if (_wcsicmp(entry.szExeFile, name) == 0 && entry.th32ProcessID != GetCurrentProcessId())
      found = entry.th32ProcessID;
  CloseHandle(snapshot);
  return found;
}

std::string Utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  for (char& c : out)
    if (c == ' ') c = '_';
  return out;
}

// Heap segments start with a header that names its kind; Wine's heaps mark
// theirs with these tags (a large block, a sub-heap, the heap itself).
// Wine 8's segments and large blocks carry no tag: their header links them
// to the heap they belong to (a list entry and a pointer into the heap's
// own first region), so a region whose header points into the start of a
// heap found before is that heap's too.
constexpr uintptr_t kHeapHeaderSpan = 0x10000;

bool LooksLikeHeap(HANDLE process, const void* allocationBase, const std::set<const void*>& heapBases) {
  DWORD words[32] = {};
  SIZE_T got = 0;
  if (!ReadProcessMemory(process, allocationBase, words, sizeof words, &got)) return false;
  for (size_t i = 0; i < got / sizeof(DWORD); ++i) {
    const DWORD w = words[i];
    if (w == 0x6752614c /* LaRg */ || w == 0x48425553 /* SUBH */ || w == 0x50414548 /* HEAP */) return true;
  }
  for (size_t i = 0; i < 8 && i < got / sizeof(DWORD); ++i) {
    const uintptr_t w = words[i];
    auto heap = heapBases.upper_bound(reinterpret_cast<const void*>(w));
    if (heap == heapBases.begin()) continue;
    const uintptr_t base = reinterpret_cast<uintptr_t>(*std::prev(heap));
    if (base != reinterpret_cast<uintptr_t>(allocationBase) && w - base < kHeapHeaderSpan) return true;
  }
  return false;
}

// The stop file is polled: this program has nothing else to wait on.
constexpr DWORD kStopPollMs = 100;

int ShowWindowUntil(const char* stopFile) {
  constexpr int kWidth = 640, kHeight = 420;
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "zir_bench_window";
  RegisterClassA(&windowClass);
  HWND window = CreateWindowExA(WS_EX_LAYERED, windowClass.lpszClassName, "zir_bench_window", WS_POPUP, 0, 0, kWidth,
                                kHeight, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (!window) return 1;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = kWidth;
  info.bmiHeader.biHeight = -kHeight;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap) return 1;
  SelectObject(memory, bitmap);
  for (int i = 0; i < kWidth * kHeight; ++i) static_cast<DWORD*>(bits)[i] = 0x80402010;
  POINT origin{0, 0};
  SIZE size{kWidth, kHeight};
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  UpdateLayeredWindow(window, screen, &origin, &size, memory, &origin, 0, &blend, ULW_ALPHA);
  ShowWindow(window, SW_SHOWNOACTIVATE);
  MSG message;
  while (GetFileAttributesA(stopFile) == INVALID_FILE_ATTRIBUTES) {
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, kStopPollMs, QS_ALLINPUT);
  }
  DestroyWindow(window);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--window") return ShowWindowUntil(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: zir_bench_memmap <process name> | --window <stop file>\n");
    return 2;
  }
  wchar_t name[MAX_PATH];
  MultiByteToWideChar(CP_ACP, 0, argv[1], -1, name, MAX_PATH);
  const DWORD pid = FindProcess(name);
  if (!pid) {
    std::fprintf(stderr, "memmap: no process %s\n", argv[1]);
    return 1;
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!process) {
    std::fprintf(stderr, "memmap: cannot open process %lu (%lu)\n", pid, GetLastError());
    return 1;
  }
  std::set<const void*> heapBases;
  std::set<const void*> notHeap;
  const char* address = nullptr;
  MEMORY_BASIC_INFORMATION info{};
  while (VirtualQueryEx(process, address, &info, sizeof info) == sizeof info) {
    const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
    if (next <= address) break;
    address = next;
    if (info.State == MEM_FREE) continue;
    const char* type = info.Type == MEM_IMAGE ? "image" : info.Type == MEM_MAPPED ? "mapped" : "private";
    std::string owner = "-";
    wchar_t file[MAX_PATH];
    if (info.Type != MEM_PRIVATE) {
      if (GetMappedFileNameW(process, info.BaseAddress, file, MAX_PATH)) owner = Utf8(file);
    } else if (info.State == MEM_COMMIT) {
      const void* base = info.AllocationBase;
      if (heapBases.count(base) || (!notHeap.count(base) && LooksLikeHeap(process, base, heapBases))) {
        heapBases.insert(base);
        owner = "heap";
      } else {
        notHeap.insert(base);
      }
    }
    std::printf("R %08lx %08lx %s %s %08lx %08lx %s\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info.BaseAddress)),
                static_cast<unsigned long>(info.RegionSize), info.State == MEM_COMMIT ? "commit" : "reserve", type,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info.AllocationBase)),
                static_cast<unsigned long>(info.Protect), owner.c_str());
  }
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(process, &counters, sizeof counters))
    std::printf("W working_set=%lu peak_working_set=%lu private=%lu\n", static_cast<unsigned long>(counters.WorkingSetSize),
                static_cast<unsigned long>(counters.PeakWorkingSetSize),
                static_cast<unsigned long>(counters.PagefileUsage));
  CloseHandle(process);
  return 0;
}
