/*
 * Turns the argument list into a checked set of option values and writes the help and usage texts
 * from the same command tables. ParseCommandLine reads from left to right, stops at the first
 * problem, and looks for required options only once the arguments are used up. Values stay text in
 * the map until Number converts them, so Number relies on the range check made while parsing. The
 * returned command points into the caller's table, which must outlive it.
 */
#include "command_line.h"

#include <cerrno>
#include <cstdlib>

namespace zir::publish {

static const OptionSpec* FindOption(const CommandSpec& command, const std::string& name);
static std::string UsageLine(const CommandSpec& command);

std::string ParsedOptions::Text(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

// Converts without checking: ParseCommandLine has already refused bad text for number options. The
// fallback is returned as it is, even outside the option's range.
long ParsedOptions::Number(const std::string& name, long fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
}

static const OptionSpec* FindOption(const CommandSpec& command, const std::string& name) {
  for (const OptionSpec& option : command.options)
    if (name == option.name) return &option;
  return nullptr;
}

const CommandSpec* ParseCommandLine(const std::vector<CommandSpec>& commands, const std::vector<std::string>& args,
                                    ParsedOptions* parsed, std::string* problem) {
  if (args.empty()) {
    *problem = "no command given";
    return nullptr;
  }
  const CommandSpec* command = nullptr;
  for (const CommandSpec& c : commands)
    if (c.name == args[0]) command = &c;
  // Set before the command is known to exist, so the name can still be handed to UsageText, which
  // lists every command for an unknown one.
  parsed->command = args[0];
  if (!command) {
    *problem = "unknown command " + args[0];
    return nullptr;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The whole text after "--" is the name, so "--keep=3" is looked up as "keep=3" and not split;
    // a value has to be the next argument.
    const OptionSpec* option = arg.rfind("--", 0) == 0 ? FindOption(*command, arg.substr(2)) : nullptr;
    if (!option) {
      *problem = (arg.rfind("--", 0) == 0 ? "unknown option " : "unexpected argument ") + arg + " for " +
                 command->name;
      return nullptr;
    }
    if (parsed->Has(option->name)) {
      *problem = arg + " is given twice";
      return nullptr;
    }
    if (option->kind == OptionKind::kFlag) {
      parsed->values[option->name] = "1";
      continue;
    }
    // A next argument that begins with "--" counts as a missing value, so "--out --sign" complains
    // about --out and does not swallow --sign.
    if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1].rfind("--", 0) == 0) {
      *problem = arg + " needs a value (" + option->value + ")";
      return nullptr;
    }
    // Steps over the value, or the loop would take it for an unexpected argument.
    const std::string& value = args[++i];
    if (option->kind == OptionKind::kNumber) {
      char* end = nullptr;
      errno = 0;
      const long number = std::strtol(value.c_str(), &end, 10);
      // The digit test refuses "-5", "+5" and " 5", which strtol would take. errno catches a
      // number too large for long, which strtol cuts to the largest long and which could otherwise
      // pass a range ending there.
      if (value.find_first_not_of("0123456789") != std::string::npos || errno != 0 || *end != '\0' ||
          number < option->min || number > option->max) {
        *problem = arg + " takes a whole number from " + std::to_string(option->min) + " to " +
                   std::to_string(option->max) + ", not " + value;
        return nullptr;
      }
    }
    parsed->values[option->name] = value;
  }
  // Checked after the loop because options may come in any order.
  for (const OptionSpec& option : command->options)
    if (option.required && !parsed->Has(option.name)) {
      *problem = command->name + " needs --" + option.name + " " + option.value;
      return nullptr;
    }
  return command;
}

static std::string UsageLine(const CommandSpec& command) {
  std::string line = "zir-publish " + command.name;
  for (const OptionSpec& option : command.options) {
    std::string text = std::string("--") + option.name;
    if (option.kind != OptionKind::kFlag) text += std::string(" ") + option.value;
    line += option.required ? " " + text : " [" + text + "]";
  }
  return line;
}

std::string HelpText(const std::vector<CommandSpec>& commands) {
  std::string text =
      "zir-publish: publishes a platform folder as the download server's tree of a channel and checks, renews "
      "and prunes such a tree.\n\nusage:\n";
  for (const CommandSpec& command : commands) text += "  " + UsageLine(command) + "\n";
  text += "  zir-publish --help | --version\n";
  for (const CommandSpec& command : commands) {
    text += "\n" + command.name + ": " + command.summary + "\n";
    for (const OptionSpec& option : command.options) {
      std::string head = std::string("  --") + option.name;
      if (option.kind != OptionKind::kFlag) head += std::string(" ") + option.value;
      // Pads only short heads: resize would cut a longer one. "  --keep N" has 10 characters and
      // gets 16 spaces.
      if (head.size() < 26) head.resize(26, ' ');
      text += head + " " + option.help + (option.required ? " (required)" : "") + "\n";
    }
  }
  return text;
}

std::string UsageText(const std::vector<CommandSpec>& commands, const std::string& command) {
  std::string text = "usage:\n";
  // Settled in a pass of its own, since the second loop needs the answer from its first command
  // on.
  bool known = false;
  for (const CommandSpec& c : commands)
    if (c.name == command) known = true;
  for (const CommandSpec& c : commands)
    if (!known || c.name == command) text += "  " + UsageLine(c) + "\n";
  return text + "  zir-publish --help    every option described\n";
}

bool IsVolumeSize(const std::string& text) {
  if (text.size() < 2) return false;
  const char unit = text.back();
  // The first character that is no digit must be the last one. "100m" has it at 3 of 4 and passes;
  // "1.5g" has it at 1 and "100" has none, so both fail. The leading zero test refuses "0m" and
  // "010m".
  return text.find_first_not_of("0123456789") == text.size() - 1 && text[0] != '0' &&
         (unit == 'b' || unit == 'k' || unit == 'm' || unit == 'g');
}

}  // namespace zir::publish
