// The rules of our 7-zip32.dll that need no Windows: which entry names may be
// written, and how the `SevenZip` command line reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_reader.h"
#include "command_line.h"

namespace sevenzip32 {
namespace {

TEST(EntryNameTest, KeepsNamesInsideTheFolder) {
  struct Case {
    std::u16string name;
    std::vector<std::u16string> parts;  // empty: refused
  };
  const std::vector<Case> cases = {
      {u"a.txt", {u"a.txt"}},
      {u"a/b/c.txt", {u"a", u"b", u"c.txt"}},
      {u"a\\b\\c.txt", {u"a", u"b", u"c.txt"}},
      {u"a/./b//c", {u"a", u"b", u"c"}},
      {u"中文目录/说明.txt", {u"中文目录", u"说明.txt"}},
      {u"..a/b..", {u"..a", u"b.."}},
      {u"a b/c d", {u"a b", u"c d"}},
      {u"", {}},
      {u"..", {}},
      {u"../x", {}},
      {u"a/../../x", {}},
      {u"a/..", {}},
      {u"..\\x", {}},
      {u"/x", {}},
      {u"\\x", {}},
      {u"\\\\server\\share\\x", {}},
      {u"C:\\x", {}},
      {u"C:x", {}},
      {u"a/b:stream", {}},
      {u"a/.../x", {}},
      {u"a/. ./x", {}},
      {u"a/ /x", {}},
      {u"./", {}},
      {std::u16string(u"a\0b", 3), {}},
      {u"a\nb", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> parts{u"stale"};
    bool ok = SplitEntryName(c.name, &parts);
    EXPECT_EQ(ok, !c.parts.empty()) << std::string(c.name.begin(), c.name.end());
    EXPECT_EQ(parts, c.parts);
  }
}

TEST(CommandLineTest, ReadsTheInstallersLines) {
  ExtractCommand command;
  std::string problem;
  ASSERT_TRUE(ParseCommandLine("x \"D:\\cache\\1_setup.7z.001\" -hide -y -aoa -o\"C:\\temp dir\\\"", &command, &problem));
  EXPECT_EQ(command.archive, "D:\\cache\\1_setup.7z.001");
  EXPECT_EQ(command.outFolder, "C:\\temp dir\\");
  EXPECT_TRUE(command.hide);
  EXPECT_TRUE(command.assumeYes);
  EXPECT_EQ(command.overwrite, OverwriteMode::kAll);

  ASSERT_TRUE(ParseCommandLine("X a.7z -AOS", &command, &problem));
  EXPECT_EQ(command.archive, "a.7z");
  EXPECT_EQ(command.outFolder, "");
  EXPECT_EQ(command.overwrite, OverwriteMode::kSkip);

  // GBK bytes pass through untouched (trail bytes may look like '\\').
  const std::string gbk = "x \"D:\\\xd6\xd0\xce\xc4\\\x5c\x5c.7z\" -o\"\xb0\xfc\\\"";
  ASSERT_TRUE(ParseCommandLine(gbk, &command, &problem));
  EXPECT_EQ(command.archive, "D:\\\xd6\xd0\xce\xc4\\\x5c\x5c.7z");
  EXPECT_EQ(command.outFolder, "\xb0\xfc\\");
}

TEST(CommandLineTest, RefusesWhatItDoesNotPerform) {
  for (const char* line : {"", "   ", "a \"x.7z\" file", "x", "x -y", "x \"\"", "x a.7z -p secret",
                           "x a.7z -r", "x a.7z some\\file.txt", "l a.7z"}) {
    ExtractCommand command;
    std::string problem;
    EXPECT_FALSE(ParseCommandLine(line, &command, &problem)) << line;
    EXPECT_FALSE(problem.empty()) << line;
  }
}

}  // namespace
}  // namespace sevenzip32
