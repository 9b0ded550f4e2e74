/*
 * Binds the shared program placer to the sleeper.
 */
#include "engine_test_support.h"

namespace zir::test {

// The placer's result is returned unchanged.
bool PlaceSleeper(const std::string& path) { return PlaceTestProgram(ZIR_TEST_SLEEPER, path); }

}  // namespace zir::test
