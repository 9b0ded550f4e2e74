// Fixtures of the engine tests beyond the shared ones: the sleeper program
// copied under any name, and the rolled-back checks: a picture of what an
// installation holds, compared after a run against the one taken before.
#pragma once

#include <map>
#include <string>

#include "test_support.h"

namespace zir::test {

bool PlaceSleeper(const std::string& path);

// Path (or another key: a registry value, a shortcut) -> what it holds.
using Picture = std::map<std::string, std::string>;

// What `relative` below `folder` holds: "<missing>", "<folder>" or the
// file's content.
std::string ContentOf(const std::string& folder, const std::string& relative);
// The paths `expected` names, each with what it holds below `folder` now.
Picture PictureOf(const std::string& folder, const Picture& expected);
// "" when the two pictures agree; else one line per key gone, changed or new
// (UTF-8), for the failure message.
std::string Differences(const Picture& before, const Picture& after);

}  // namespace zir::test
