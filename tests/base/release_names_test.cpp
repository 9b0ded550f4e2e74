// The names a release may give: each refused one with its reason, the
// names Windows takes as they are passed, case-only twins in one folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "release_names.h"

namespace zir {
namespace {

std::string ReasonOf(const std::string& path) {
  const std::vector<NameProblem> problems = ReleaseNameProblems({path});
  return problems.empty() ? std::string() : problems.front().reason;
}

TEST(ReleaseNames, EachRefusedNameWithItsReason) {
  const std::string longest = "a/" + std::string(kMaxInstalledPathChars - 2, 'x');
  const struct {
    std::string path;
    const char* reason;  // a word of it; nullptr: published as it is
  } cases[] = {
      {"CON.txt", "device"},
      {"sub/aux", "device"},
      {"LpT3 .log", "device"},
      {"com9.tar.gz", "device"},
      {"dot.", "dot or a space"},
      {"space ", "dot or a space"},
      {"sub./x.txt", "dot or a space"},
      {"../x.txt", "dot or a space"},
      {"a<b.txt", "refuses"},
      {"what?.txt", "refuses"},
      {"x.txt:stream", "refuses"},
      {"tab\there", "control"},
      {"a//b", "empty"},
      {"emoji/\xF0\x9F\x98\x80.txt", "code page"},
      {longest + "y", "longer"},
      {std::string(489, 'p'), "longer"},
      {longest, nullptr},
      {"CONSOLE.txt", nullptr},
      {"com10.log", nullptr},
      {"a.con", nullptr},
      {"服务端/KTCoreServer.exe", nullptr},
      {"a b/c.d.e", nullptr},
  };
  for (const auto& c : cases) {
    const std::string reason = ReasonOf(c.path);
    if (!c.reason) {
      EXPECT_EQ(reason, "") << c.path;
      continue;
    }
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.path << ": " << reason;
  }
}

TEST(ReleaseNames, CaseOnlyTwinsInOneFolder) {
  const std::vector<NameProblem> problems = ReleaseNameProblems(
      {"README.txt", "Readme.txt", "docs/a.txt", "Docs/b.txt", "sub/x.txt", "other/X.TXT", "Ａ.txt", "ａ.txt"});
  std::vector<std::string> paths;
  for (const NameProblem& p : problems) {
    paths.push_back(p.path);
    EXPECT_NE(p.reason.find("only in case"), std::string::npos) << p.path << ": " << p.reason;
  }
  // One folder's twins; x.txt and X.TXT live in two folders.
  EXPECT_EQ(paths, (std::vector<std::string>{"Readme.txt", "Docs/b.txt", "ａ.txt"}));
  EXPECT_NE(problems.front().reason.find("README.txt"), std::string::npos) << "the twin is named";
}

TEST(ReleaseNames, ThePlacementsCheckOfOneManifestPath) {
  EXPECT_TRUE(CheckInstalledPath("logs\\").ok());
  EXPECT_TRUE(CheckInstalledPath("sub\\a.txt").ok());
  for (const std::string& path : {std::string("CON.txt"), std::string("a\\dot."), std::string(250, 'x'),
                                  std::string("\x81"), std::string("a\\\\b")})
    EXPECT_FALSE(CheckInstalledPath(path).ok()) << path;
}

}  // namespace
}  // namespace zir
