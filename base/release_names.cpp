/*
 * Turns a path into a refusal reason or a pass, one backslash-separated component at a time. The
 * single-path check decodes GBK bytes first; the release check starts from UTF-8, proves each path
 * survives GBK, then runs the same component rules. Only paths that pass go on to the search for
 * case twins, whose map grows with each path added.
 */
#include "release_names.h"

#include <map>

#include "name_rules.h"
#include "text.h"

namespace zir {

static char16_t FoldCase(char16_t c);
static std::u16string Folded(std::u16string_view text);

// The letters GBK holds in two cases: Latin, Greek, Cyrillic and the
// full-width Latin ones. Windows compares names without case.
static char16_t FoldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
  if (c >= 0x391 && c <= 0x3A9) return static_cast<char16_t>(c + 32);     // Greek
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);     // Cyrillic
  // These sixteen lie 80 below their small forms, not 32: 0x401 becomes 0x451.
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);     // Cyrillic Ё and kin
  if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<char16_t>(c + 32);   // full-width Latin
  return c;
}

static std::u16string Folded(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = FoldCase(c);
  return out;
}

const char* InstalledPathProblem(std::u16string_view path) {
  if (path.empty()) return "an empty path";
  if (path.size() > kMaxInstalledPathChars) return "longer than the installer can write below the installation";
  for (;;) {
    const size_t end = path.find(u'\\');
    if (const char* problem = name_rules::WindowsNameProblem(path.substr(0, end))) return problem;
    if (end == std::u16string_view::npos) return nullptr;
    path.remove_prefix(end + 1);
  }
}

Result CheckInstalledPath(std::string_view localPath) {
  std::u16string wide;
  if (!LocalToWideStrict(localPath, kGbkCodePage, wide))
    return Result::Fail("path refused (not text in the installation's code page)", std::string(localPath));
  // Only one backslash is dropped, so a lone "\" becomes empty and is refused as an empty path.
  if (!wide.empty() && wide.back() == u'\\') wide.pop_back();
  if (const char* problem = InstalledPathProblem(wide))
    return Result::Fail(std::string("path refused (") + problem + ")", std::string(localPath));
  return Result::Ok();
}

// Each folder prefix is looked up before the full path. After "Data\a" as number 0, "data\b" as 1
// folds its prefix "data" to a known key spelled "Data", and 0 is returned. An identical spelling
// is no twin, so shared folders and exact duplicates pass.
size_t CaseTwinFinder::Add(std::u16string_view path, size_t number) {
  for (size_t end = 0; end != std::u16string_view::npos;) {
    end = path.find(u'\\', end + 1);
    const std::u16string prefix(path.substr(0, end));
    const auto [at, fresh] = spelled_.emplace(Folded(prefix), std::make_pair(number, prefix));
    if (!fresh && at->second.second != prefix) return at->second.first;
  }
  return kNone;
}

std::vector<NameProblem> ReleaseNameProblems(const std::vector<std::string>& paths) {
  std::vector<NameProblem> problems;
  CaseTwinFinder twins;
  for (size_t number = 0; number < paths.size(); ++number) {
    const std::string& path = paths[number];
    // GBK whatever the build machine's code page: the installer's.
    // '/' separates; a backslash inside a name would separate on Windows.
    if (path.find('\\') != std::string::npos) {
      problems.push_back({path, name_rules::WindowsNameProblem(std::u16string_view(u"\\"))});
      continue;
    }
    std::u16string wide = Utf8ToWide(path), back;
    // A substituted character shows up as a difference after the round trip; malformed UTF-8 shows
    // up when the text is encoded again. The latter compares with the original path, so '/' must
    // not be replaced before this.
    if (!LocalToWideStrict(WideToLocal(wide, kGbkCodePage), kGbkCodePage, back) || back != wide ||
        WideToUtf8(wide) != path) {
      problems.push_back({path, "holds a character outside the installation's code page (GBK)"});
      continue;
    }
    for (char16_t& c : wide)
      if (c == u'/') c = u'\\';
    if (const char* problem = InstalledPathProblem(wide)) {
      problems.push_back({path, problem});
      continue;
    }
    if (const size_t twin = twins.Add(wide, number); twin != CaseTwinFinder::kNone)
      problems.push_back({path, "differs only in case from " + paths[twin] + " (Windows keeps one)"});
  }
  return problems;
}

}  // namespace zir
