// The package's volumes into the cache: several at once, each one resumed
// from what an earlier attempt (or run) left in "<volume>.part", verified
// over the whole file and only then renamed into place.
#pragma once

#include <string>

namespace zir {

// Where a volume's download collects until its digest matches.
inline constexpr char kPartialSuffix[] = ".part";

inline std::string PartialPath(const std::string& volumePath) { return volumePath + kPartialSuffix; }

}  // namespace zir
