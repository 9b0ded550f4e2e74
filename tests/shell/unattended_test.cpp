// The unattended mode's command line and exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unattended.h"

namespace zir {
namespace {

TEST(UnattendedCommandLine, ReadsInstallAndUninstallAndRefusesTheRest) {
  const struct {
    std::vector<std::u16string> arguments;
    bool accepted;
    bool uninstall;
    char drive;
    bool shortcuts;
    bool repair;
  } cases[] = {
      {{u"/S", u"/drive=D"}, true, false, 'D', true},
      {{u"/drive=e:", u"/noshortcuts", u"/s"}, true, false, 'E', false},
      {{u"/S", u"/DRIVE=d", u"/NoShortcuts"}, true, false, 'D', false},
      {{u"/S", u"/drive=D", u"/repair"}, true, false, 'D', true, true},
      {{u"/Repair", u"/S", u"/drive=D", u"/noshortcuts"}, true, false, 'D', false, true},
      {{u"/S", u"/drive=D", u"/repair", u"/repair"}, false},
      {{u"-un", u"/S", u"/repair"}, false},        // nothing to repair in an uninstall
      {{u"-un", u"/S"}, true, true, 0, true},
      {{u"/S"}, true, false, 0, true},          // the installation's drive
      {{u"/S", u"/drive="}, false},
      {{u"/S", u"/drive=DE"}, false},
      {{u"/S", u"/drive=1"}, false},
      {{u"/S", u"/drive=D", u"/drive=E"}, false},  // which one?
      {{u"/S", u"/S", u"/drive=D"}, false},
      {{u"/S", u"/drive=D", u"/quiet"}, false},    // unknown switch
      {{u"/drive=D"}, false},                      // not unattended
      {{u"-un", u"/S", u"/drive=D"}, false},       // the uninstaller takes no drive
      {{u"-un", u"/S", u"/noshortcuts"}, false},
      {{u"/S", u"-un"}, false},                    // "-un" comes first
      {{u"-UN", u"/S"}, false},
  };
  for (const auto& c : cases) {
    UnattendedOptions options;
    std::string shown;
    for (const std::u16string& a : c.arguments) shown += std::string(a.begin(), a.end()) + " ";
    ASSERT_EQ(ParseUnattendedCommandLine(c.arguments, &options), c.accepted) << shown;
    if (!c.accepted) continue;
    EXPECT_EQ(options.uninstall, c.uninstall) << shown;
    EXPECT_EQ(options.drive, c.drive) << shown;
    EXPECT_EQ(options.createShortcuts, c.shortcuts) << shown;
    EXPECT_EQ(options.repair, c.repair) << shown;
  }
  EXPECT_TRUE(IsUnattendedCommandLine({u"-un", u"/s"}));
  EXPECT_FALSE(IsUnattendedCommandLine({u"-un"}));
  EXPECT_FALSE(IsUnattendedCommandLine({u"/Silent"}));
}

TEST(WindowedCommandLine, UninstallFirstAndWordsAfterItRunSwitchesItDoesNotKnowGetTheUsage) {
  const struct {
    std::vector<std::u16string> arguments;
    bool windowed;
  } cases[] = {
      {{}, true},
      {{u"-un"}, true},
      {{u"-un", u"extra-argument"}, true},  // further words are ignored
      {{u"D:\\setup"}, true},
      {{u"/?"}, false},
      {{u"/help"}, false},
      {{u"-UN"}, false},  // -un is matched exactly: a near miss is no uninstall
      {{u"/un"}, false},
      {{u"-un", u"/bogus"}, false},
      {{u"extra", u"-un"}, false},  // -un only counts first
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::u16string& a : c.arguments) shown += std::string(a.begin(), a.end()) + " ";
    EXPECT_EQ(IsWindowedCommandLine(c.arguments), c.windowed) << shown;
  }
}

TEST(UnattendedExitCode, EachOutcomeHasItsOwnCode) {
  const struct {
    RunFailure failure;
    int code;
  } failures[] = {
      {RunFailure::kList, 10},           {RunFailure::kDownload, 11},
      {RunFailure::kExtract, 12},        {RunFailure::kPlacement, 13},
      {RunFailure::kDriveNotListed, 14}, {RunFailure::kDiskSpace, 15},
      {RunFailure::kRemovalIncomplete, 20},
      {RunFailure::kUnsafeLocation, 21}, {RunFailure::kNoPlatformThere, 21},
      {RunFailure::kNoInstallLocation, 22}, {RunFailure::kOlderRelease, 16},
      {RunFailure::kExpired, 17},
  };
  for (const auto& f : failures) {
    ExitCodeReporter reporter;
    reporter.Phase(RunPhase::kFetchingList, 0, 0);
    reporter.Failed(f.failure, Result::Fail("step"));
    // A later failure does not replace the first.
    reporter.Failed(RunFailure::kList, Result::Fail("later"));
    EXPECT_EQ(reporter.ExitCode(Result::Fail("step")), f.code) << static_cast<int>(f.failure);
  }
  ExitCodeReporter done;
  done.Phase(RunPhase::kInstalled, 0, 0);
  EXPECT_EQ(done.ExitCode(Result::Ok()), kExitDone);
  ExitCodeReporter uninstalled;
  uninstalled.Phase(RunPhase::kUninstalled, 0, 0);
  EXPECT_EQ(uninstalled.ExitCode(Result::Ok()), kExitDone);
  // Ended without reaching its end and without a named failure.
  ExitCodeReporter stopped;
  stopped.Phase(RunPhase::kPlacing, 0, 0);
  EXPECT_EQ(stopped.ExitCode(Result::Fail("install stopped by closing")), kExitStopped);
  ExitCodeReporter lateFailure;
  lateFailure.Phase(RunPhase::kInstalled, 0, 0);
  EXPECT_EQ(lateFailure.ExitCode(Result::Fail("countdown")), kExitStopped);
}

}  // namespace
}  // namespace zir
