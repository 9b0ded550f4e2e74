// What a release is and what it changes, in words: its stamp and expiry,
// and against the release before it the files added, changed and removed
// (by path, with their bytes) and what an update from it will fetch. Build
// and verify print it.
#pragma once

#include <string>
#include <vector>

#include "package_builder.h"

namespace zir::publish {

// Within this many days of its expiry verify warns.
constexpr int kExpiryWarningDays = 7;

// "2027-01-03 04:53 UTC" for Unix milliseconds as text; the text itself
// when it is not such a number.
std::string DateText(const std::string& unixMs);

// The lines build prints after a build.
std::string DescribeRelease(const std::string& outFolder, const std::string& channel, const BuildReport& report);

// For verify: the live list's stamp and expiry, and its changes against the
// newest older release in the channel (`summary`). False (with a problem
// added) when the list has expired; `warning` within kExpiryWarningDays.
bool CheckExpiry(const std::string& outFolder, const std::string& channel, std::string* summary,
                 std::string* warning, std::vector<std::string>* problems);

}  // namespace zir::publish
