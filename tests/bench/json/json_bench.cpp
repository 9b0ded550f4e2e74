// Parse speed and peak memory of the JSON library on one file, against
// RapidJSON's DOM parse of the same bytes (native build only).
//
// usage: json_bench ours|rapidjson|read FILE [REPEATS]
// prints: <name> <MB/s, best of REPEATS> <peak memory MB of the process> <members>
// "read" parses once, then reads every member's fields by path as the
// installer reads a file manifest, and prints microseconds per member
// instead of MB/s.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "json_value.h"

#ifdef ZIR_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#endif

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

constexpr int kDefaultRepeats = 5;

static double PeakMegabytes();

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: json_bench ours|rapidjson FILE [REPEATS]\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    std::fprintf(stderr, "json_bench: cannot read %s\n", argv[2]);
    return 2;
  }
  const int repeats = argc > 3 ? std::atoi(argv[3]) : kDefaultRepeats;
  double best = 1e30;
  long long members = 0;
  if (mode == "read") {
    zir::JsonValue doc;
    if (!doc.NewDocument(bytes, false)) return 1;
    members = doc.Count();
    static const char* const kTexts[] = {".md5", ".path", ".ex", ".type", ".zip", ".kill"};
    static const char* const kFlags[] = {".web", ".one", ".update", ".hide", ".download"};
    size_t sink = 0;
    for (int r = 0; r < repeats; ++r) {
      const auto start = std::chrono::steady_clock::now();
      for (long long k = 0; k < members; ++k) {
        const std::string name = doc.KeyOf("[" + std::to_string(k) + "]");
        for (const char* key : kTexts) sink += doc.GetText(name + key).size();
        for (const char* key : kFlags) sink += doc.GetBool(name + key);
        sink += static_cast<size_t>(doc.GetInteger(name + ".size"));
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (seconds < best) best = seconds;
    }
    std::printf("read %.2f %.1f %lld %zu\n", best * 1e6 / (members ? members : 1), PeakMegabytes(), members,
                sink % 10);
    return 0;
  }
  // Only the parse is timed; each document is freed after its clock stops.
  for (int r = 0; r < repeats; ++r) {
    double seconds = 0;
    if (mode == "ours") {
      // The installer's call: local (GBK) text, \u escapes left alone.
      zir::JsonValue doc;
      const auto start = std::chrono::steady_clock::now();
      if (!doc.NewDocument(bytes, false)) return 1;
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      members = doc.Count();
    } else {
#ifdef ZIR_HAVE_RAPIDJSON
      rapidjson::Document doc;
      const auto start = std::chrono::steady_clock::now();
      doc.Parse(bytes.c_str(), bytes.size());
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (doc.HasParseError()) return 1;
      members = doc.MemberCount();
#else
      std::fprintf(stderr, "json_bench: built without RapidJSON\n");
      return 2;
#endif
    }
    if (seconds < best) best = seconds;
  }
  std::printf("%s %.1f %.1f %lld\n", mode.c_str(), bytes.size() / 1048576.0 / best, PeakMegabytes(), members);
  return 0;
}

#ifdef _WIN32
static double PeakMegabytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) return 0.0;
  return counters.PeakWorkingSetSize / 1048576.0;
}
#else
static double PeakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}
#endif
