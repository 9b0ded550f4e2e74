// The installed release: the accepted package list's stamp and channel,
// written when an installation completes, inside the installation folder
// (whose DACL lets only SYSTEM, Administrators and the installing user write;
// the per-user uninstall entry would be any program of that user's to
// change). A list older than it is refused before any volume is fetched, and
// a run that finds it equal to the list's knows nothing new was published.
#pragma once

#include <string>

#include "formats/release_stamp.h"
#include "result.h"

namespace zir {

inline constexpr char kReleaseRecordFile[] = "installed.release";

// The record of the installation in `installFolder`. Fails, saying why,
// when there is none or the file is not a record.
Result ReadReleaseRecord(const std::string& installFolder, ReleaseRecord& record);

// Writes the record whole (beside it, then renamed over), so an interrupted
// write never leaves half of one; a record that already says this is left
// untouched.
Result WriteReleaseRecord(const std::string& installFolder, const ReleaseRecord& record);

}  // namespace zir
