#include "engine_test_support.h"

#include <cstdlib>

namespace zir::test {

bool PlaceSleeper(const std::string& path) { return PlaceTestProgram(ZIR_TEST_SLEEPER, path); }

static std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ServerBase() { return "https://localhost:" + Env("ZIR_TEST_HTTPS_PORT") + "/"; }

std::string Www(const std::string& relative) {
  std::string path = "Z:" + Env("ZIR_TEST_WWW") + "/" + relative;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace zir::test
