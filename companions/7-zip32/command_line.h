// The `SevenZip` command line: x "archive" [switches] [-o"folder\"].
//
// Tokens are separated by spaces; double quotes group a token's spaces and
// are dropped. A backslash is an ordinary character, so -o"D:\tmp\" keeps
// its trailing backslash (the installer's own lines end that way).
#pragma once

#include <string>

namespace sevenzip32 {

enum class OverwriteMode {
  kAll,   // -aoa, and the default once -y answers every question with yes
  kSkip,  // -aos: keep files that exist
};

struct ExtractCommand {
  std::string archive;    // system code page, as given
  std::string outFolder;  // empty: the current folder
  bool hide = false;      // -hide: we never show anything anyway
  bool assumeYes = false; // -y
  OverwriteMode overwrite = OverwriteMode::kAll;
};

// False with `problem` set when the line is not an extraction we perform:
// another command, an unknown switch, no archive, or file selections.
bool ParseCommandLine(const std::string& line, ExtractCommand* command, std::string* problem);

}  // namespace sevenzip32
