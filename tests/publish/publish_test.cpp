// zir-publish: rule matching, the names it refuses to publish, and a
// build/verify round trip that verify must fail once the tree is tampered with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "package_builder.h"
#include "publish_rules.h"
#include "server_check.h"

namespace fs = std::filesystem;

namespace zir::publish {
namespace {

TEST(PublishRules, PatternsAndKeys) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"config.ini", "config.ini", true},
      {"config.ini", "KTCoreClient/config.ini", false},
      {"*/config.ini", "KTCoreClient/config.ini", true},
      {"WebService/Html/**", "WebService/Html/js/app.js", true},
      {"webservice\\html\\**", "WebService/Html/index.html", true},
      {"WebService/Html/**", "WebService/nginx.exe", false},
      {"**/*.dll", "a/b/c/plugin.dll", true},
      {"**/*.dll", "plugin.dll", true},
      {"服务端/*.exe", "服务端/KTCoreServer.exe", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchPattern(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;

  std::string error;
  auto rules = ParseRules("# comment\n**/*.ini one\nKTCoreClient/** update download\nplugins/tools.7z zip=plugins/\n"
                          "KTCoreClient/config.ini one=false web\nfolder logs\n",
                          &error);
  ASSERT_TRUE(rules) << error;
  EntryKeys k = rules->KeysFor("KTCoreClient/config.ini");
  EXPECT_FALSE(k.one);  // a later rule clears it
  EXPECT_TRUE(k.web && k.update && k.download);
  EXPECT_EQ(rules->KeysFor("plugins/tools.7z").zip, "plugins\\");
  EXPECT_EQ(rules->folders, std::vector<std::string>{"logs"});

  for (const char* bad : {"a.txt bogus", "a.txt zip=", "a.txt web=maybe", "a.txt", "folder"})
    EXPECT_FALSE(ParseRules(bad, &error)) << bad;
}

TEST(PublishRules, PublishablePaths) {
  EXPECT_TRUE(IsPublishablePath("服务端/KTCoreServer.exe"));
  EXPECT_TRUE(IsPublishablePath("a b/c.d.e"));
  for (const char* bad : {"", "../x", "a/./b", "a//b", "a\\b", "c:/x", "a/...", "a/b?", "emoji/\xF0\x9F\x98\x80.txt"})
    EXPECT_FALSE(IsPublishablePath(bad)) << bad;
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zir-publish-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    work = tmpl;
    Write(work / "src/服务端/KTCoreServer.exe", std::string(40000, 's'));
    Write(work / "src/ktupdate.dat", "kt");
    Write(work / "src/same-a.txt", "same");
    Write(work / "src/sub/same-b.txt", "same");  // one stored copy for both
    Write(work / "rules", "ktupdate.dat web\nfolder logs\n");
  }
  void TearDown() override { fs::remove_all(work); }
  static void Write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  BuildOptions Options() {
    BuildOptions o;
    o.sourceFolder = (work / "src").string();
    o.rulesFile = (work / "rules").string();
    o.outFolder = (work / "out").string();
    o.time = "20261221";
    o.volumeSize = "8k";
    o.level = 0;  // stored: the volume split is then predictable
    return o;
  }
  fs::path work;
};

TEST_F(RoundTrip, BuildThenVerifyThenTamper) {
  BuildReport report;
  std::string error;
  ASSERT_TRUE(BuildServerTree(Options(), &report, &error)) << error;
  EXPECT_EQ(report.files, 4);
  EXPECT_EQ(report.folders, 1);
  EXPECT_GE(report.volumes, 2);
  CheckReport check = CheckServerTree((work / "out").string());
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_EQ(check.entries, 5);
  EXPECT_EQ(check.volumes, report.volumes);

  // One changed byte in a volume: verify names it.
  fs::path volume = work / "out/r/20261221_setup.7z.002";
  std::fstream f(volume, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(10);
  f.put('X');
  f.close();
  check = CheckServerTree((work / "out").string());
  ASSERT_FALSE(check.problems.empty());
  EXPECT_NE(check.problems[0].find("MD5"), std::string::npos) << check.problems[0];

  fs::remove(work / "out/r/setup.update");
  EXPECT_FALSE(CheckServerTree((work / "out").string()).problems.empty());
}

TEST_F(RoundTrip, RefusesNamesThatCannotTravel) {
  std::string error;
  BuildOptions o = Options();
  o.time = "../x";
  EXPECT_FALSE(BuildServerTree(o, nullptr, &error));
  Write(work / "src/bad\\name.txt", "x");
  EXPECT_FALSE(BuildServerTree(Options(), nullptr, &error));
  EXPECT_NE(error.find("bad"), std::string::npos) << error;
}

}  // namespace
}  // namespace zir::publish
