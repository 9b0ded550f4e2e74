// The files a release no longer lists. An update removes what the installed
// release placed and the new one does not name, as long as it is still
// what was placed: a file the café changed since (or one no release placed)
// is the café's, and stays, named in the log. Folders the installed release
// made go too once nothing is left in them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/install/install_context.h"
#include "result.h"

namespace zir {

struct RemovalCounts {
  int32_t files = 0;    // removed
  int32_t folders = 0;  // removed (empty once the files went)
  int32_t kept = 0;     // no longer listed, but changed since they were placed
};

// `installed` is the manifest the last complete run placed (the
// installation's md5.update, before this run replaces it), `release` the
// manifest being placed now. A file of `installed` that `release` does not
// list (by path, in any letter case) goes when the placement index (or,
// without its row, the file's MD5) shows it is the content placed. Through
// context.journal each removal is a change like any other: rolled back with
// the run, made final by its commit. A failed removal fails the run.
Result RemoveDroppedFiles(const InstallContext& context, const std::string& installed, const std::string& release,
                          RemovalCounts& counts);

}  // namespace zir
