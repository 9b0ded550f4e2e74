// The rules of our 7-zip32.dll that need no Windows: which entry names may be
// written, and how the `SevenZip` command line reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive_reader.h"
#include "command_line.h"
#include "name_rules.h"

namespace sevenzip32 {
namespace {

// A device is refused as a file name as well, so no row has both flags true. The rows with both
// false are names that are no device but still cannot be written as given, such as "trail." or
// "a:b".
TEST(WritableNameTest, RefusesDevicesAndNamesWindowsWouldChange) {
  struct Case {
    std::u16string name;
    bool device;
    bool writable;
  };
  const std::vector<Case> cases = {
      // Devices in any case, with any extension, the spaces before the first dot ignored.
      {u"con", true, false},        {u"CON", true, false},          {u"Prn.txt", true, false},
      {u"aux.tar.gz", true, false}, {u"nul", true, false},          {u"NUL.", true, false},
      {u"com1", true, false},       {u"COM9.log", true, false},     {u"lpt1.txt", true, false},
      {u"LpT9", true, false},       {u"com1 .txt", true, false},    {u"aux  ", true, false},
      {u"nul...", true, false},     {u"com\u00b9.txt", true, false}, {u"LPT\u00b3", true, false},
      // Look-alikes that are plain names.
      {u"com0", false, true},       {u"com10.txt", false, true},    {u"lpt", false, true},
      {u"console", false, true},    {u"auxiliary", false, true},    {u"nul-not.txt", false, true},
      {u"xcon", false, true},       {u" con", false, true},         {u"com\u00b4", false, true},
      {u"a.con", false, true},      {u"中文.txt", false, true},     {u"..a", false, true},
      // Names Windows changes or refuses.
      {u"", false, false},          {u".", false, false},           {u"..", false, false},
      {u"trail.", false, false},    {u"space ", false, false},      {u"a:b", false, false},
      {u"a\\b", false, false},     {u"a/b", false, false},         {u"a*b", false, false},
      {u"a?b", false, false},       {u"a|b", false, false},         {u"a\"b", false, false},
      {u"a<b>", false, false},      {u"a\tb", false, false},
  };
  for (const Case& c : cases) {
    // Each unit is cut to a char, so a name outside ASCII shows garbled here. The text serves
    // failure messages only and takes no part in the checks.
    std::string shown(c.name.begin(), c.name.end());
    EXPECT_EQ(zir::IsDeviceName(c.name), c.device) << shown;
    EXPECT_EQ(zir::IsWritableName(c.name), c.writable) << shown;
    // The same name again as a wide string, since IsWritableName accepts both string types and has
    // to answer alike. Copying unit by unit is enough because no name of the table needs a
    // surrogate pair.
    std::wstring wide(c.name.begin(), c.name.end());
    EXPECT_EQ(zir::IsWritableName(wide), c.writable) << shown;
  }
}

TEST(EntryNameTest, KeepsNamesInsideTheFolder) {
  struct Case {
    std::u16string name;
    std::vector<std::u16string> parts;  // empty: refused
  };
  // Both slashes separate, and empty or "." parts drop out, so "a/./b//c" gives a, b, c. "a/.." is
  // refused although it would not leave the folder. The name with a zero inside is built with its
  // length 3; from the bare literal it would end at the zero and read as "a".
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
    // Starting with a leftover part shows that a refusal empties the list too, instead of leaving
    // what the caller had in it.
    std::vector<std::u16string> parts{u"stale"};
    bool ok = SplitEntryName(c.name, &parts);
    EXPECT_EQ(ok, !c.parts.empty()) << std::string(c.name.begin(), c.name.end());
    EXPECT_EQ(parts, c.parts);
  }
}

TEST(CommandLineTest, ReadsTheInstallersLines) {
  ExtractCommand command;
  std::string problem;
  // The backslash before the closing quote of the -o switch is an ordinary character and does not
  // escape the quote, so the folder comes back with it.
  ASSERT_TRUE(ParseCommandLine("x \"D:\\cache\\1_setup.7z.001\" -hide -y -aoa -o\"C:\\temp dir\\\"", &command, &problem));
  EXPECT_EQ(command.archive, "D:\\cache\\1_setup.7z.001");
  EXPECT_EQ(command.outFolder, "C:\\temp dir\\");
  EXPECT_TRUE(command.hide);
  EXPECT_TRUE(command.assumeYes);
  EXPECT_EQ(command.overwrite, OverwriteMode::kAll);

  // The same command object is parsed into again. The empty folder and kSkip below show that
  // values of the previous line do not linger, and the capitals that case does not matter.
  ASSERT_TRUE(ParseCommandLine("X a.7z -AOS", &command, &problem));
  EXPECT_EQ(command.archive, "a.7z");
  EXPECT_EQ(command.outFolder, "");
  EXPECT_EQ(command.overwrite, OverwriteMode::kSkip);

  // GBK bytes pass through untouched (trail bytes may look like '\\').
  const std::string gbk = "x \"D:\\\xd6\xd0\xce\xc4\\\x5c\x5c.7z\" -o\"\xb0\xfc\\\"";
  ASSERT_TRUE(ParseCommandLine(gbk, &command, &problem));
  EXPECT_EQ(command.archive, "D:\\\xd6\xd0\xce\xc4\\\x5c\x5c.7z");
  // Only the quotes are removed; the backslash in front of the last one stays part of the folder.
  EXPECT_EQ(command.outFolder, "\xb0\xfc\\");
}

TEST(CommandLineTest, RefusesWhatItDoesNotPerform) {
  // Besides other commands, the lines cover a missing archive, one that is empty between quotes,
  // unsupported switches and a list of files to pick.
  for (const char* line : {"", "   ", "a \"x.7z\" file", "x", "x -y", "x \"\"", "x a.7z -p secret",
                           "x a.7z -r", "x a.7z some\\file.txt", "l a.7z"}) {
    // Both are new for each line, so a filled problem text can only come from the line being
    // parsed.
    ExtractCommand command;
    std::string problem;
    EXPECT_FALSE(ParseCommandLine(line, &command, &problem)) << line;
    EXPECT_FALSE(problem.empty()) << line;
  }
}

}  // namespace
}  // namespace sevenzip32
