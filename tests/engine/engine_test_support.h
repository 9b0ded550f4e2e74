// Fixtures of the engine tests beyond the shared ones: the sleeper program
// copied under any name, and the loopback test server's base and folder.
#pragma once

#include <string>

#include "test_support.h"

namespace zir::test {

bool PlaceSleeper(const std::string& path);

// The loopback test server of run-with-server.sh: its base URL and the
// served folder as Wine sees it (Z: is the Linux root).
std::string ServerBase();
std::string Www(const std::string& relative);

}  // namespace zir::test
