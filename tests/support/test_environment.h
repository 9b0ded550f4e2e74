// What the wrapper scripts tell a test binary: the test servers' ports and
// folders, in environment variables.
#pragma once

#include <string>

namespace zir::test {

// The value of the environment variable `name`; empty when it is not set.
std::string EnvironmentText(const char* name);

}  // namespace zir::test
