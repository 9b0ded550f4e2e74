// Start-up's configuration: config.ini beside the program.
#pragma once

#include <cstdint>
#include <string>

namespace zir {

// config.ini [local] num stops the self-update check after this many starts.
constexpr int32_t kSelfUpdateStarts = 3;

// What start-up takes from config.ini (and writes into it).
struct StartupConfig {
  bool debugMode = false;
  int32_t runCount = 0;
  bool runSelfUpdate = false;  // install mode and "num" was below 3
  std::string baseUrl;         // [local] url when present, else the default
};

// Reads config.ini at `configPath`: creates it with [server] v=r when it is
// missing; reads [local] debug; in install mode reads [local] num and, when
// below 3, stores it plus one; reads [local] url over `defaultBaseUrl`.
StartupConfig ApplyStartupConfig(const std::string& configPath, bool uninstallMode,
                                 const std::string& defaultBaseUrl);

}  // namespace zir
