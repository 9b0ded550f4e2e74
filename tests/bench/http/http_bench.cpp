// Timed runs for the HTTP and digest benchmarks (run.sh compares them with
// the curl command-line tool and md5sum):
//   http_bench download <url> <output file>   -> "seconds <s> bytes <n> peak_mb <m>"
//   http_bench md5 <file>                     -> "seconds <s> md5 <hex> peak_mb <m>"
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "curl_api.h"
#include "digest_service.h"
#include "http_request.h"

static double Seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to);
static double PeakMegabytes();

static double Seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return double(to.QuadPart - from.QuadPart) / double(frequency.QuadPart);
}

// Peak private bytes: what the process itself allocated, buffers included.
static double PeakMegabytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
  return double(counters.PeakPagefileUsage) / (1024.0 * 1024.0);
}

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "download") == 0) {
    if (!zir::CurlGlobalInit()) return 1;
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    const bool toMemory = std::strcmp(argv[3], "-") == 0;
    const std::string result =
        zir::HttpRequest(argv[2], {.timeoutMs = -1, .outputFile = toMemory ? std::string() : argv[3]});
    QueryPerformanceCounter(&end);
    if (toMemory) {
      std::printf("seconds %.3f bytes %zu peak_mb %.1f\n", Seconds(start, end), result.size(), PeakMegabytes());
      return 0;
    }
    if (!zir::SavedToFile(result)) return 1;
    WIN32_FILE_ATTRIBUTE_DATA info{};
    GetFileAttributesExA(argv[3], GetFileExInfoStandard, &info);
    const unsigned long long bytes = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    std::printf("seconds %.3f bytes %llu peak_mb %.1f\n", Seconds(start, end), bytes, PeakMegabytes());
    zir::CurlGlobalCleanup();
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "md5") == 0) {
    zir::DigestService digests;
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    const std::string md5 = digests.Md5OfFile(argv[2]);
    QueryPerformanceCounter(&end);
    if (md5.empty()) return 1;
    std::printf("seconds %.3f md5 %s peak_mb %.1f\n", Seconds(start, end), md5.c_str(), PeakMegabytes());
    return 0;
  }
  std::fprintf(stderr, "usage: http_bench download <url> <file> | md5 <file>\n");
  return 2;
}
