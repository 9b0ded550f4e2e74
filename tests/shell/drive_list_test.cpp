// The drive list sent to the page once it has loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "drive_list.h"
#include "page_bridge.h"

namespace zir {
namespace {

constexpr uint64_t kKiB = 1024;

TEST(DriveFreeSpace, WholeUnitsWithoutFractions) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {1048576 * kKiB, "1GB"},
      {1048575 * kKiB, "1023MB"},
      {1023 * kKiB, "1023KB"},
      {1023 * kKiB + 1023, "1023KB"},
      {1024 * kKiB, "1MB"},
      {0, "0KB"},
      {1023, "0KB"},
      {uint64_t(19) * 1048576 * kKiB / 10, "1GB"},          // 1.9 GB
      {uint64_t(3) * 1024 * 1048576 * kKiB + 5, "3072GB"},  // beyond 2 TB
  };
  for (const Case& c : cases) EXPECT_EQ(FreeSpaceText(c.bytes), c.text) << c.bytes;
}

std::string Entry(const char* drive, const char* space) {
  return PageText(std::string(drive) + "盘-tavrin&nbsp;&nbsp;(剩余:" + space + ")");
}

TEST(DriveListJson, OtherDrivesInLetterOrderThenCAlwaysLast) {
  const uint64_t gb = 1048576 * kKiB;
  struct Case {
    std::vector<FixedDrive> fixed;
    uint64_t cFree;
    std::string json;
  } cases[] = {
      {{{'C', 5 * gb}, {'D', 12 * gb}, {'E', 800 * 1024 * kKiB}}, 5 * gb,
       "[{\"list\":\"" + Entry("D", "12GB") + "\"},{\"list\":\"" + Entry("E", "800MB") + "\"},{\"list\":\"" +
           Entry("C", "5GB") + "\"}]"},
      {{{'C', 2 * gb}}, 2 * gb, "[{\"list\":\"" + Entry("C", "2GB") + "\"}]"},
      // C is listed even when it is no fixed disk; its space is asked for anyway.
      {{{'E', 0}}, 0, "[{\"list\":\"" + Entry("E", "0KB") + "\"},{\"list\":\"" + Entry("C", "0KB") + "\"}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(DriveListJsonOf(c.fixed, c.cFree), c.json);
}

// The installation's drive leads (the page preselects the first entry);
// the others keep their order.
TEST(DriveListJson, TheInstallationsDriveComesFirst) {
  const std::vector<FixedDrive> fixed = {{'C', 0}, {'D', 0}, {'E', 0}};
  const auto order = [&](char first) {
    std::string json = DriveListJsonOf(fixed, 0, first), letters;
    for (size_t at = json.find("\"list\":\""); at != std::string::npos; at = json.find("\"list\":\"", at + 1))
      letters += json[at + 8];
    return letters;
  };
  EXPECT_EQ(order(0), "DEC");
  EXPECT_EQ(order('E'), "EDC");
  EXPECT_EQ(order('C'), "CDE");
  EXPECT_EQ(order('Q'), "DEC");  // not offered: the list as ever
}

TEST(DriveListJson, ThisMachineListsItsMappedFixedDisks) {
  // The harness maps D: and E: as fixed disks; C: is always there.
  std::vector<char> letters = ListedDriveLetters();
  for (char wanted : {'C', 'D', 'E'}) {
    EXPECT_NE(std::find(letters.begin(), letters.end(), wanted), letters.end()) << wanted;
  }
  std::string json = DriveListJson();
  size_t d = json.find(PageText("D盘-tavrin"));
  size_t e = json.find(PageText("E盘-tavrin"));
  size_t c = json.find(PageText("C盘-tavrin"));
  ASSERT_NE(d, std::string::npos);
  EXPECT_LT(d, e);
  EXPECT_LT(e, c);
}

TEST(PageScripts, InitialFormScriptsAsThePageExpects) {
  EXPECT_EQ(InstallFormScript("[]"), PageText("$('#msg').html('正在下载文件...');panData=[];refresh();"));
  EXPECT_EQ(UninstallFormScript(), PageText("$('#msg').html('正在删除文件...');uninstall();"));
}

}  // namespace
}  // namespace zir
