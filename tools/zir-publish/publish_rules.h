// The publisher's rules file: which manifest keys each path of the platform
// gets. One rule per line, "#" starts a comment:
//
//   <pattern> <key>[=<value>] ...     keys for every path the pattern matches
//   folder <path>                     a folder entry (type "d") for <path>
//
// Patterns are relative paths with "/" or "\" between components, matched
// without regard to ASCII letter case; "*" matches within one component and
// "**" any number of whole components. Keys: the flags web, one, update,
// download, hide (a flag may be written flag=false to clear it) and the texts
// zip=<folder\> and kill=<program names>. Later rules override earlier ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "formats/file_manifest.h"

namespace zir::publish {

// The manifest's keys of an entry ("zip": a folder relative to the
// installation, ending in "\").
using EntryKeys = ManifestKeys;

struct Rule {
  std::string pattern;  // "/"-separated, lower-cased
  std::vector<std::pair<std::string, std::string>> keys;  // key, value ("" for a plain flag)
  int line = 0;
};

struct RuleSet {
  std::vector<Rule> rules;
  std::vector<std::string> folders;  // "/"-separated relative folder paths
  // The keys for a "/"-separated relative path (UTF-8).
  EntryKeys KeysFor(const std::string& relativePath) const;
  // True when some rule's pattern matches no path of `paths`.
  std::vector<std::string> UnusedPatterns(const std::vector<std::string>& paths) const;
};

// Parses the rules text; on a bad line returns nothing and sets `error`.
std::optional<RuleSet> ParseRules(const std::string& text, std::string* error);

// "*" within a component, "**" across components; ASCII case folded.
bool MatchPattern(const std::string& pattern, const std::string& path);

}  // namespace zir::publish
