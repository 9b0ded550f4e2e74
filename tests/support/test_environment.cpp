/*
 * Wraps std::getenv so that callers get a std::string, never a null pointer.
 */
#include "test_environment.h"

#include <cstdlib>

namespace zir::test {

std::string EnvironmentText(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace zir::test
