/*
 * Turns an extraction command line into an ExtractCommand. The line is cut into tokens without
 * their quotes; the first must be the command x, and switches may then stand before or after the
 * archive name. Parsing stops at the first token it does not accept, and `problem` says why.
 */
#include "command_line.h"

#include <vector>

namespace sevenzip32 {
namespace {

std::vector<std::string> SplitTokens(const std::string& line);
std::string LowerAscii(std::string text);

std::vector<std::string> SplitTokens(const std::string& line) {
  std::vector<std::string> tokens;
  std::string token;
  // `any` tells an empty quoted token from no token: "" yields an empty one, a run of spaces
  // yields none. An unclosed quote reaches to the end of the line.
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t' || c == '\r' || c == '\n') && !quoted) {
      if (any) tokens.push_back(token);
      token.clear();
      any = false;
    } else {
      token.push_back(c);
      any = true;
    }
  }
  if (any) tokens.push_back(token);
  return tokens;
}

// ASCII only: GBK trail bytes of a folder name must stay as they are.
std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

bool ParseCommandLine(const std::string& line, ExtractCommand* command, std::string* problem) {
  *command = ExtractCommand();
  problem->clear();
  std::vector<std::string> tokens = SplitTokens(line);
  if (tokens.empty()) {
    *problem = "empty command line";
    return false;
  }
  if (LowerAscii(tokens[0]) != "x") {
    *problem = "unsupported command: " + tokens[0];
    return false;
  }
  bool haveArchive = false;
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t.size() > 1 && t[0] == '-') {
      // Switches match without regard to case, but the -o folder is cut from `t`, so -oD:\Tmp
      // keeps its capitals.
      std::string lower = LowerAscii(t);
      if (lower == "-hide") command->hide = true;
      else if (lower == "-y") command->assumeYes = true;
      else if (lower == "-aoa") command->overwrite = OverwriteMode::kAll;
      else if (lower == "-aos") command->overwrite = OverwriteMode::kSkip;
      else if (lower[1] == 'o') command->outFolder = t.substr(2);
      else {
        *problem = "unsupported switch: " + t;
        return false;
      }
      continue;
    }
    if (!haveArchive) {
      command->archive = t;
      haveArchive = true;
      continue;
    }
    // "*" selects everything, which is what we extract anyway.
    if (t != "*" && t != "*.*") {
      *problem = "file selections are not supported: " + t;
      return false;
    }
  }
  // An archive given as "" sets `haveArchive` too, hence the second test.
  if (!haveArchive || command->archive.empty()) {
    *problem = "no archive named";
    return false;
  }
  return true;
}

}  // namespace sevenzip32
