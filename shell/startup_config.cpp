// config.ini as start-up reads it (and writes into it).
#include "startup_config.h"

#include <windows.h>

#include <cstdlib>

#include "engine/download/server_choice.h"
#include "install_names.h"

namespace zir {

static bool FileExists(const std::string& path);
static std::string ReadProfileText(const std::string& path, const char* section, const char* key,
                                   const char* fallback);
static int32_t ParseProfileInteger(const std::string& text);

StartupConfig ApplyStartupConfig(const std::string& configPath, bool uninstallMode,
                                 const std::string& defaultBaseUrl) {
  StartupConfig config;
  // A fresh config.ini records the channel it was made for; the value is
  // never read back (the channel is fixed in the program).
  if (!FileExists(configPath)) WritePrivateProfileStringA("server", "v", names::kChannel, configPath.c_str());
  config.debugMode = ReadProfileText(configPath, "local", "debug", "0") == "1";
  if (!uninstallMode) {
    config.runCount = ParseProfileInteger(ReadProfileText(configPath, "local", "num", "0"));
    if (config.runCount < kSelfUpdateStarts) {
      ++config.runCount;
      WritePrivateProfileStringA("local", "num", std::to_string(config.runCount).c_str(), configPath.c_str());
      config.runSelfUpdate = true;
    }
  }
  // The café's own download mirror (and the tests' local server) is named
  // here: one server, or several separated by ';', each made to end in "/".
  std::string url = ReadProfileText(configPath, "local", "url", "");
  for (const std::string& server : SplitServers(url.empty() ? defaultBaseUrl : url))
    config.baseUrl += (config.baseUrl.empty() ? "" : std::string(1, kServerSeparator)) + server;
  return config;
}

static bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

static std::string ReadProfileText(const std::string& path, const char* section, const char* key,
                                   const char* fallback) {
  char value[1024] = {};
  GetPrivateProfileStringA(section, key, fallback, value, sizeof(value), path.c_str());
  return value;
}

// A stored count as written by an earlier run; anything that is not a plain
// decimal number reads as 0.
static int32_t ParseProfileInteger(const std::string& text) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') return 0;
  return static_cast<int32_t>(value);
}

}  // namespace zir
