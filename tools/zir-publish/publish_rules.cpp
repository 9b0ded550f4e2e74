/*
 * Parses the publisher's rules text and works out which keys apply to a path. ParseRules turns
 * each line into a folder entry or a pattern with its keys, and stops at the first bad line.
 * KeysFor and UnusedPatterns then run those patterns over paths through MatchPattern, which
 * normalises both sides and compares them component by component. Rule order matters, since later
 * matches override earlier ones.
 */
#include "publish_rules.h"

#include <sstream>

namespace zir::publish {

static std::string Normalise(std::string path);
static std::vector<std::string> Components(const std::string& path);
static bool MatchComponent(const char* pattern, const char* text);
static bool MatchComponents(const std::vector<std::string>& pattern, size_t pi,
                            const std::vector<std::string>& path, size_t ti);
static bool IsFlagKey(const std::string& key);

// Lowers ASCII letters only, leaving the bytes of other UTF-8 characters alone. "\Data\Maps\"
// becomes "data/maps".
static std::string Normalise(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

// Empty pieces are dropped, so "a//b" matches like "a/b".
static std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(path);
  while (std::getline(in, piece, '/'))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

// A star stands for zero or more characters within one component, as the text here has already
// been split at "/". For "*.tga" against "a.tga", the rest ".tga" fails at "a" and matches one
// character later.
static bool MatchComponent(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*') {
    for (const char* t = text;; ++t) {
      // Tried before the end check so that a star can also match the empty remainder, as in "a*"
      // against "a".
      if (MatchComponent(pattern + 1, t)) return true;
      if (*t == '\0') return false;
    }
  }
  return *text != '\0' && *pattern == *text && MatchComponent(pattern + 1, text + 1);
}

static bool MatchComponents(const std::vector<std::string>& pattern, size_t pi,
                            const std::vector<std::string>& path, size_t ti) {
  if (pi == pattern.size()) return ti == path.size();
  if (pattern[pi] == "**") {
    for (size_t t = ti; t <= path.size(); ++t)
      if (MatchComponents(pattern, pi + 1, path, t)) return true;
    return false;
  }
  return ti < path.size() && MatchComponent(pattern[pi].c_str(), path[ti].c_str()) &&
         MatchComponents(pattern, pi + 1, path, ti + 1);
}

bool MatchPattern(const std::string& pattern, const std::string& path) {
  return MatchComponents(Components(Normalise(pattern)), 0, Components(Normalise(path)), 0);
}

static bool IsFlagKey(const std::string& key) {
  return key == "web" || key == "one" || key == "update" || key == "download" || key == "hide";
}

std::optional<RuleSet> ParseRules(const std::string& text, std::string* error) {
  RuleSet set;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  // Captures the line counter by reference, so the message names the line being read when it is
  // called.
  auto fail = [&](const std::string& why) {
    if (error) *error = "rules line " + std::to_string(number) + ": " + why;
    return std::optional<RuleSet>();
  };
  while (std::getline(lines, line)) {
    // Counted before blank and comment lines are skipped, which keeps the numbers equal to those
    // in the file.
    ++number;
    if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    if (first == "folder") {
      std::string path;
      if (!(words >> path)) return fail("folder without a path");
      set.folders.push_back(Normalise(path));
      continue;
    }
    Rule rule;
    rule.pattern = Normalise(first);
    rule.line = number;
    std::string word;
    while (words >> word) {
      // Splits at the first "=", so later ones stay in the value. Without any, the whole word is
      // the key and the value is empty.
      size_t eq = word.find('=');
      std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
      if (IsFlagKey(key)) {
        if (!value.empty() && value != "true" && value != "false") return fail("flag " + key + " takes true or false");
      } else if (key == "zip") {
        if (value.empty()) return fail("zip needs a folder");
        for (char& c : value)
          if (c == '/') c = '\\';
        // The value is known not to be empty here, which back() requires. "zip=Data/Maps" is kept
        // as "Data\Maps\", with its case unchanged.
        if (value.back() != '\\') value.push_back('\\');
      } else if (key == "kill") {
        if (value.empty()) return fail("kill needs program names");
      } else {
        return fail("unknown key " + key);
      }
      rule.keys.emplace_back(key, value);
    }
    if (rule.keys.empty()) return fail("pattern without keys");
    set.rules.push_back(std::move(rule));
  }
  return set;
}

EntryKeys RuleSet::KeysFor(const std::string& relativePath) const {
  EntryKeys keys;
  for (const Rule& rule : rules) {
    if (!MatchPattern(rule.pattern, relativePath)) continue;
    for (const auto& [key, value] : rule.keys) {
      // A bare flag has an empty value and so counts as on, like "true".
      bool on = value != "false";
      if (key == "web") keys.web = on;
      else if (key == "one") keys.one = on;
      else if (key == "update") keys.update = on;
      else if (key == "download") keys.download = on;
      else if (key == "hide") keys.hide = on;
      else if (key == "zip") keys.zip = value;
      else if (key == "kill") keys.kill = value;
    }
  }
  return keys;
}

// A pattern counts as used once it matches any path, even if later rules override all its keys.
std::vector<std::string> RuleSet::UnusedPatterns(const std::vector<std::string>& paths) const {
  std::vector<std::string> unused;
  for (const Rule& rule : rules) {
    bool used = false;
    for (const std::string& p : paths) used = used || MatchPattern(rule.pattern, p);
    if (!used) unused.push_back(rule.pattern);
  }
  return unused;
}

}  // namespace zir::publish
