// The command line of zir-publish as tables: each command with its options,
// read by the parser (which refuses anything else) and by the help text.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zir::publish {

enum class OptionKind { kFlag, kText, kNumber };

struct OptionSpec {
  const char* name;  // without the leading "--"
  OptionKind kind;
  const char* value;  // the value's placeholder in the help ("DIR", "N")
  const char* help;
  long min = 0, max = 0;  // kNumber: the range taken
  bool required = false;
};

struct CommandSpec {
  std::string name;
  const char* summary;
  std::vector<OptionSpec> options;
};

struct ParsedOptions {
  std::string command;
  std::map<std::string, std::string> values;  // flags: "1"
  bool Has(const std::string& name) const { return values.count(name) > 0; }
  std::string Text(const std::string& name, const std::string& fallback = "") const;
  long Number(const std::string& name, long fallback) const;
};

// The command named by args[0] with its options checked against its table;
// null with `problem` (one line) when anything is not understood.
const CommandSpec* ParseCommandLine(const std::vector<CommandSpec>& commands, const std::vector<std::string>& args,
                                    ParsedOptions* parsed, std::string* problem);
// Every command with every option described (--help).
std::string HelpText(const std::vector<CommandSpec>& commands);
// The one command's usage line, or every command's when `command` is unknown.
std::string UsageText(const std::vector<CommandSpec>& commands, const std::string& command);
// 7-Zip's volume size: digits, then b, k, m or g.
bool IsVolumeSize(const std::string& text);

}  // namespace zir::publish
