// The page bridge: decoding the page's messages and what each one asks for.
#include <gtest/gtest.h>

#include <string>

#include "drive_list.h"
#include "page_bridge.h"
#include "shell_run.h"
#include "text.h"
#include "unattended.h"

namespace zir {
namespace {

TEST(BridgeDecode, RejectsEmptyAndNonJsonText) {
  BridgeMessage message;
  EXPECT_FALSE(DecodeBridgeMessage("", &message));
  EXPECT_FALSE(DecodeBridgeMessage("not json at all", &message));
}

TEST(BridgeDecode, ReadsTheMembersAndCopiesData) {
  BridgeMessage message;
  ASSERT_TRUE(DecodeBridgeMessage(R"({"c":"sys","a":"install","uid":"u1","notme":true,"data":{"val":"D"}})", &message));
  EXPECT_EQ(message.category, "sys");
  EXPECT_EQ(message.action, "install");
  EXPECT_EQ(message.uid, "u1");
  EXPECT_TRUE(message.notMe);
  EXPECT_EQ(message.data.GetText("val"), "D");

  BridgeMessage sparse;
  ASSERT_TRUE(DecodeBridgeMessage(R"({"c":"window"})", &sparse));
  EXPECT_EQ(sparse.action, "");
  EXPECT_FALSE(sparse.notMe);
  EXPECT_EQ(sparse.data.GetText("val"), "");
}

TEST(BridgeDecode, UtfEightMarkedTextIsConvertedFirst) {
  BridgeMessage message;
  // "盘" in UTF-8; the marker says so, so it arrives as the GBK bytes.
  ASSERT_TRUE(DecodeBridgeMessage("{\"char\":\"utf-8\",\"c\":\"sys\",\"a\":\"\xE7\x9B\x98\"}", &message));
  EXPECT_EQ(message.action, PageText("盘"));
}

TEST(BridgeAction, ExactCaseSensitiveDispatch) {
  struct Case {
    const char* text;
    bool uninstallMode;
    BridgeAction action;
  } cases[] = {
      {R"({"c":"window","a":"mini","uid":"","data":{}})", false, BridgeAction::MinimiseWindow},
      {R"({"c":"window","a":"close","uid":"","data":{}})", false, BridgeAction::CloseWindow},
      {R"({"c":"window","a":"close","uid":"","data":{}})", true, BridgeAction::CloseWindow},
      {R"({"c":"sys","a":"install","uid":"","data":{"val":"D"}})", false, BridgeAction::Install},
      {R"({"c":"sys","a":"install","uid":"","data":{"val":"D"}})", true, BridgeAction::Uninstall},
      {R"({"c":"sys","a":"install","uid":""})", true, BridgeAction::Uninstall},
      {R"({"c":"window","a":"maximise","uid":"","data":{}})", false, BridgeAction::None},
      {R"({"c":"Window","a":"mini","uid":"","data":{}})", false, BridgeAction::None},
      {R"({"c":"window","a":"MINI","uid":"","data":{}})", false, BridgeAction::None},
      {R"({"c":"sys","a":"uninstall","uid":"","data":{}})", false, BridgeAction::None},
      {R"({"a":"install"})", false, BridgeAction::None},
  };
  for (const Case& c : cases) {
    BridgeMessage message;
    ASSERT_TRUE(DecodeBridgeMessage(c.text, &message)) << c.text;
    EXPECT_EQ(BridgeActionOf(message, c.uninstallMode), c.action) << c.text;
  }
}

TEST(BridgeInstallFolder, OnlyAListedDriveLetterNamesAFolder) {
  const std::vector<char> listed = {'D', 'E', 'C'};
  struct Case {
    const char* val;
    const char* folder;
  } cases[] = {
      {"D", "D:\\tavrin\\"}, {"C", "C:\\tavrin\\"}, {"E", "E:\\tavrin\\"},
      {"", ""},            // a message without "val"
      {"F", ""},           // not a listed fixed drive
      {"Z", ""},           // Wine's view of the whole Linux tree
      {"d", ""},           // the page only sends upper case
      {"DE", ""}, {"D:", ""}, {"..\\", ""}, {"\\\\server\\share", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(InstallFolderForDrive(c.val, listed), c.folder) << c.val;
}

// The one step from a drive to the run's folders, for the page and the
// command line alike.
TEST(InstallDrive, AListedDriveSetsTheFoldersARefusedOneIsTheRunsFailure) {
  ExitCodeReporter watcher;
  InstallContext run;
  run.reporter = &watcher;
  ASSERT_FALSE(ChooseInstallDrive(run, "1"));
  EXPECT_EQ(watcher.ExitCode(Result::Fail("refused")), kExitDriveRefused);
  EXPECT_EQ(run.installFolder, "");

  // C: is offered on every machine.
  ASSERT_TRUE(ChooseInstallDrive(run, "C"));
  EXPECT_EQ(run.installFolder, "C:\\tavrin\\");
  EXPECT_EQ(run.tempFolder, "C:\\tavrin\\temp\\");
}

}  // namespace
}  // namespace zir
