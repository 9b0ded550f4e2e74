/*
 * Copies a test program into place and turns what lies below a folder into text, so two states of
 * a tree can be compared key by key. PictureOf looks only at the keys of the picture it is given,
 * so a file that appears elsewhere goes unnoticed unless its key was listed beforehand.
 */
#include "engine_test_support.h"

#include "files.h"
#include "text.h"

namespace zir::test {

bool PlaceSleeper(const std::string& path) { return PlaceTestProgram(ZIR_TEST_SLEEPER, path); }

std::string ContentOf(const std::string& folder, const std::string& relative) {
  // Plain concatenation: `folder` has to end with its separator.
  const std::string path = folder + relative;
  if (FolderExists(path)) return "<folder>";
  if (!PathExists(path)) return "<missing>";
  return ReadWholeFile(path);
}

Picture PictureOf(const std::string& folder, const Picture& expected) {
  Picture now;
  for (const auto& [relative, content] : expected) now[relative] = ContentOf(folder, relative);
  return now;
}

std::string Differences(const Picture& before, const Picture& after) {
  std::string out;
  for (const auto& [key, value] : before) {
    auto found = after.find(key);
    if (found == after.end()) out += "gone: " + LocalToUtf8(key) + "\n";
    else if (found->second != value) out += "changed: " + LocalToUtf8(key) + "\n";
  }
  for (const auto& [key, value] : after)
    if (!before.count(key)) out += "new: " + LocalToUtf8(key) + "\n";
  return out;
}

}  // namespace zir::test
