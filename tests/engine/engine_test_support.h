// Fixtures of the engine tests beyond the shared ones: the sleeper program
// copied under any name.
#pragma once

#include <string>

#include "test_support.h"

namespace zir::test {

bool PlaceSleeper(const std::string& path);

}  // namespace zir::test
