// The platform's floor for one package: only the file work an installation
// cannot avoid, through the plainest Win32 calls, timed share by share.
//
//   zir_bench_floor install <plan> <volume folder\> <install folder\>
//     1. volumes  write every volume once (what the download must store);
//     2. extract  read every volume once (what the extraction must read);
//     3. write    write every installed file once, each folder created once
//                 (what the placement must leave on disk).
//   zir_bench_floor read <plan> <install folder\> [threads]
//     read every installed file once (what a re-install that changes nothing
//     must at least read to know it), one file after the other or, as the
//     installer hashes them, on that many threads each taking the next file.
//
// The plan (UTF-8, one entry a line, made by tests/bench/install/run.sh):
//   V <bytes> <volume file name>
//   F <bytes> <path below the install folder, '/' or '\' separated>
// Nothing is checked beyond the calls' results: a failed call ends the run,
// so a floor that skipped work cannot pass for a fast one.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kChunkBytes = 1 << 20;

struct PlanEntry {
  bool volume = false;
  unsigned long long bytes = 0;
  std::wstring path;
};

std::wstring Wide(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  for (wchar_t& c : out)
    if (c == L'/') c = L'\\';
  return out;
}

bool ReadPlan(const char* file, std::vector<PlanEntry>& plan) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 5 || (line[0] != 'V' && line[0] != 'F') || line[1] != ' ') continue;
    const size_t space = line.find(' ', 2);
    if (space == std::string::npos) return false;
    PlanEntry e;
    e.volume = line[0] == 'V';
    e.bytes = std::stoull(line.substr(2, space - 2));
    e.path = Wide(line.substr(space + 1));
    plan.push_back(std::move(e));
  }
  return !plan.empty();
}

double Seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

LARGE_INTEGER Now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t;
}

bool Fail(const wchar_t* what, const std::wstring& path) {
  std::fwprintf(stderr, L"floor: %ls %ls failed (%lu)\n", what, path.c_str(), GetLastError());
  return false;
}

bool WriteOnce(const std::wstring& path, unsigned long long bytes, const std::vector<char>& chunk) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(L"create", path);
  bool ok = true;
  while (ok && bytes > 0) {
    const DWORD n = bytes < kChunkBytes ? static_cast<DWORD>(bytes) : kChunkBytes;
    DWORD written = 0;
    ok = WriteFile(file, chunk.data(), n, &written, nullptr) && written == n;
    bytes -= n;
  }
  CloseHandle(file);
  return ok || Fail(L"write", path);
}

bool ReadOnce(const std::wstring& path, std::vector<char>& chunk, unsigned long long& total) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(L"open", path);
  DWORD got = 0;
  bool ok = true;
  do {
    ok = ReadFile(file, chunk.data(), kChunkBytes, &got, nullptr) != FALSE;
    total += got;
  } while (ok && got > 0);
  CloseHandle(file);
  return ok || Fail(L"read", path);
}

// Each folder below the install folder is made once, parents first; the
// install folder itself is made by the caller.
bool MakeFoldersFor(const std::wstring& root, const std::wstring& relative, std::set<std::wstring>& made) {
  for (size_t cut = relative.find(L'\\'); cut != std::wstring::npos; cut = relative.find(L'\\', cut + 1)) {
    const std::wstring folder = root + relative.substr(0, cut);
    if (!made.insert(folder).second) continue;
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return Fail(L"create folder", folder);
  }
  return true;
}

int Install(const std::vector<PlanEntry>& plan, const std::wstring& volumes, const std::wstring& root) {
  std::vector<char> chunk(kChunkBytes);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + (i >> 12));
  CreateDirectoryW(volumes.c_str(), nullptr);
  CreateDirectoryW(root.c_str(), nullptr);

  const LARGE_INTEGER t0 = Now();
  for (const PlanEntry& e : plan)
    if (e.volume && !WriteOnce(volumes + e.path, e.bytes, chunk)) return 1;
  const LARGE_INTEGER t1 = Now();
  unsigned long long read = 0;
  for (const PlanEntry& e : plan)
    if (e.volume && !ReadOnce(volumes + e.path, chunk, read)) return 1;
  const LARGE_INTEGER t2 = Now();
  std::set<std::wstring> made;
  size_t files = 0;
  for (const PlanEntry& e : plan) {
    if (e.volume) continue;
    if (!MakeFoldersFor(root, e.path, made) || !WriteOnce(root + e.path, e.bytes, chunk)) return 1;
    ++files;
  }
  const LARGE_INTEGER t3 = Now();
  std::printf("volumes=%.3f extract=%.3f write=%.3f total=%.3f files=%zu folders=%zu volume_bytes=%llu\n",
              Seconds(t0, t1), Seconds(t1, t2), Seconds(t2, t3), Seconds(t0, t3), files, made.size(), read);
  return 0;
}

int ReadInstalled(const std::vector<PlanEntry>& plan, const std::wstring& root, int threads) {
  std::vector<const PlanEntry*> files;
  for (const PlanEntry& e : plan)
    if (!e.volume) files.push_back(&e);
  std::atomic<size_t> next{0};
  std::atomic<unsigned long long> read{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    std::vector<char> chunk(kChunkBytes);
    unsigned long long mine = 0;
    for (size_t i = next.fetch_add(1); i < files.size() && !failed.load(); i = next.fetch_add(1))
      if (!ReadOnce(root + files[i]->path, chunk, mine)) failed.store(true);
    read += mine;
  };
  const LARGE_INTEGER t0 = Now();
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  const LARGE_INTEGER t1 = Now();
  if (failed.load()) return 1;
  std::printf("read=%.3f files=%zu bytes=%llu threads=%d\n", Seconds(t0, t1), files.size(), read.load(), threads);
  return 0;
}

std::wstring Folder(const char* arg) {
  std::wstring folder = Wide(arg);
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<PlanEntry> plan;
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "install" && argc == 5) || (mode == "read" && (argc == 4 || argc == 5))) {
    if (!ReadPlan(argv[2], plan)) {
      std::fprintf(stderr, "floor: cannot read the plan %s\n", argv[2]);
      return 2;
    }
    if (mode == "install") return Install(plan, Folder(argv[3]), Folder(argv[4]));
    const int threads = argc == 5 ? std::atoi(argv[4]) : 1;
    return ReadInstalled(plan, Folder(argv[3]), threads > 1 ? threads : 1);
  }
  std::fprintf(stderr,
               "usage: zir_bench_floor install <plan> <volume folder\\> <install folder\\>\n"
               "       zir_bench_floor read <plan> <install folder\\> [threads]\n");
  return 2;
}
