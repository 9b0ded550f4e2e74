// The libraries the program carries (libcurl, the web engine, the
// archiver): put beside the program and kept up to date there, loaded with
// their imports from System32 only; and the end of a program whose carried
// part cannot be used.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace zir {

class DigestService;

// How a carried library beside the program is kept up to date.
enum class CompanionPolicy {
  ReplaceWhenDifferent,  // rewrite unless its MD5 equals the carried image's
  KeepExisting,          // write only when the file is missing
};

// Puts the carried `image` at `path` as the policy says (PlaceCarriedLibrary
// of base/files.h, comparing by MD5). True when the file now holds what the
// policy wants (written, or left as it was).
bool PlaceCompanionLibrary(const std::string& path, std::string_view image, CompanionPolicy policy,
                           const DigestService* digests);

// Puts the carried `image` at `path` and loads it from there, its imports
// from System32 only; the file is held unchangeable from its check until it
// is loaded. Ok when the library is loaded (and stays so for the process);
// the reason names the step that failed.
Result LoadCompanionLibrary(const std::string& path, std::string_view image);

// Ends a program that cannot go on without a part it carries: a line in the
// log, the damaged-program message box naming the part and the problem
// (unless `tellUser` is false: an unattended run shows nothing), then exit
// code kExitDamagedProgram.
[[noreturn]] void EndDamagedProgram(const char* part, const std::string& problem, bool tellUser);

// The message box of a damaged program: `part` cannot be used, `problem`
// says why (UTF-8).
void ShowDamagedProgramMessage(const char* part, const std::string& problem);

}  // namespace zir
