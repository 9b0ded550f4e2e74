// The volume cache beside the installer ("cache\"): what this run may read
// from it and what it removes when done. The folder is the installer's only
// by convention: run from a Downloads folder or a drive's root it may be a
// folder of the user's, so nothing but the package's own volumes is touched.
#pragma once

#include "engine/download/package_download.h"
#include "engine/install/install_context.h"
#include "result.h"

namespace zir {

// Removes every "<time>_setup.7z.<suffix>" of this list's stamp whose suffix
// the list does not name: the archiver opens .002, .003, ... for as long as
// they exist, and an unlisted leftover was never verified. The reason names
// a leftover that could not be removed.
Result RemoveUnlistedVolumes(const InstallContext& context, const PackageList& list);

// After a complete run: removes the volumes the list named, then the cache
// folder if that left it empty. Anything else in it stays.
void RemoveUsedVolumes(const InstallContext& context, const PackageList& list);

}  // namespace zir
