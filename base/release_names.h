// The names a release may give its files and folders: what Windows writes
// as exactly the name given, in the installation, through the installer's
// calls. One set of rules for the publisher (which refuses a release with
// any other name before writing anything, and whose verify refuses a tree
// holding one) and for the installer's placement (which refuses the entry).
//
// A path is refused when one of its components is not a name Windows takes
// as it is (name_rules.h: devices, trailing dot or space, reserved and
// control characters), when it holds a character outside the installation's
// code page (GBK, 936: the installer names files in it), or when it is
// longer than the installer can reach. A release is also refused when two
// of its names in one folder differ only in case: Windows would keep one.
// Plain code (no Windows calls).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace zir {

// The installer names files through the ANSI calls, whose limit is
// MAX_PATH: 260 UTF-16 units with the terminator. The installation is
// "<drive>:\tavrin\" (10 units), so this much is left below it.
inline constexpr size_t kMaxInstalledPathChars = 260 - 1 - 10;

struct NameProblem {
  std::string path;    // as given
  std::string reason;  // why Windows or the installer would not take it
};

// Why a path below the installation (UTF-16, backslash-separated, a
// folder's trailing backslash removed) cannot be written as given; nullptr
// when it can.
const char* InstalledPathProblem(std::u16string_view path);

// Names that differ only in case within one folder, found path by path
// (UTF-16, backslash-separated): Windows would keep one of the two. The
// letters GBK holds in two cases are folded (Latin, Greek, Cyrillic and the
// full-width Latin ones).
class CaseTwinFinder {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // The number of an earlier path that `path` (number `number`) or one of
  // its folders differs from only in case; kNone when there is none.
  size_t Add(std::u16string_view path, size_t number);

 private:
  // Every folder and name by its folded path: the first path's number and
  // its own spelling.
  std::map<std::u16string, std::pair<size_t, std::u16string>> spelled_;
};

// The placement's check of one manifest path (GBK, backslash-separated, a
// folder's may end in a backslash): the reason names the path.
Result CheckInstalledPath(std::string_view localPath);

// Every refused name of a release: `paths` are UTF-8, '/'-separated,
// relative to the installation, one per file and folder. Each offending
// path is listed with its reason; of two case-only twins the second, with
// the first named in its reason.
std::vector<NameProblem> ReleaseNameProblems(const std::vector<std::string>& paths);

}  // namespace zir
