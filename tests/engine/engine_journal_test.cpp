// The install journal: its text read back whole, torn or broken; a run's
// changes undone or committed from it; and the start-up's recovery of a
// journal a killed run left, including one that lies.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <map>
#include <memory>

#include "engine/journal/install_journal.h"
#include "engine/system/process_utils.h"
#include "engine_test_support.h"
#include "files.h"
#include "formats/journal_records.h"
#include "text.h"

namespace zir {
namespace {

using test::ScratchFolder;
using test::StartedProcesses;

std::string Record(JournalKind kind, std::vector<std::string> fields) {
  return EncodeJournalRecord({kind, std::move(fields)});
}

TEST(JournalText, WholeTornAndBroken) {
  const std::string header = JournalHeader();
  const std::string backup = Record(JournalKind::kBackup, {"a.txt", "a.txt.bak"});
  const std::string created = Record(JournalKind::kNewFile, {"b\\c.txt"});
  const std::string commit = Record(JournalKind::kCommit, {});
  const struct {
    const char* what;
    std::string text;
    JournalText state;
    size_t records;
    bool committing;
  } cases[] = {
      {"empty file", "", JournalText::kWhole, 0, false},
      {"header only", header, JournalText::kWhole, 0, false},
      {"header cut short", header.substr(0, 5), JournalText::kTorn, 0, false},
      {"two records", header + backup + created, JournalText::kWhole, 2, false},
      {"last record cut short", header + backup + created.substr(0, created.size() - 4), JournalText::kTorn, 1, false},
      {"last record without its line end", header + backup + created.substr(0, created.size() - 1),
       JournalText::kTorn, 1, false},
      {"zeros after the last record", header + backup + std::string(16, '\0'), JournalText::kTorn, 1, false},
      {"committing", header + backup + commit, JournalText::kWhole, 2, true},
      {"not a journal", "hello\n", JournalText::kBroken, 0, false},
      {"a damaged record in the middle", header + backup.substr(0, 10) + "X" + backup.substr(11) + created,
       JournalText::kBroken, 0, false},
      {"a path that climbs out", header + Record(JournalKind::kNewFile, {"..\\outside.txt"}), JournalText::kBroken, 0,
       false},
      {"an absolute path", header + Record(JournalKind::kNewFolder, {"C:\\Windows"}), JournalText::kBroken, 0, false},
      {"a device", header + Record(JournalKind::kNewFile, {"con.txt"}), JournalText::kBroken, 0, false},
      {"a shortcut with a folder", header + Record(JournalKind::kShortcut, {"x\\y.lnk", ""}), JournalText::kBroken, 0,
       false},
      {"a record with too few fields", header + Record(JournalKind::kBackup, {"a.txt"}), JournalText::kBroken, 0,
       false},
      {"an entry of the wrong size", header + Record(JournalKind::kEntry, {"+", "x"}), JournalText::kBroken, 0,
       false},
  };
  for (const auto& c : cases) {
    const ParsedJournal parsed = ParseJournal(c.text);
    EXPECT_EQ(parsed.state, c.state) << c.what;
    EXPECT_EQ(parsed.records.size(), c.records) << c.what;
    EXPECT_EQ(parsed.Committing(), c.committing) << c.what;
  }
  // Fields with the separators in them come back as written.
  const JournalRecord odd{JournalKind::kEntry, {"+", "a\tb", "c\nd", "100%", "", "e\rf", "g"}};
  const ParsedJournal parsed = ParseJournal(header + EncodeJournalRecord(odd));
  ASSERT_EQ(parsed.records.size(), 1u);
  EXPECT_EQ(parsed.records[0].fields, odd.fields);
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(privateUser.ok());
    SetInstallFolder(ctx, scratch / "tavrin\\");
    ASSERT_TRUE(EnsureFolderFor(ctx.installFolder));
    ctx.desktopFolder = scratch / "desktop\\";
    ASSERT_TRUE(EnsureFolderFor(ctx.desktopFolder));
    ctx.processId = GetCurrentProcessId();
  }
  void TearDown() override { TerminateProcesses(std::string(), ctx.installFolder, 0, GetCurrentProcessId()); }

  std::string In(const std::string& relative) const { return ctx.installFolder + relative; }
  void Write(const std::string& relative, const std::string& bytes) const {
    ASSERT_TRUE(EnsureFolderFor(In(relative)));
    ASSERT_TRUE(WriteWholeFile(In(relative), bytes));
  }
  std::string Content(const std::string& relative) const { return test::ContentOf(ctx.installFolder, relative); }
  // What the paths of `expected` hold now against it: "" when all agree.
  std::string Unlike(const test::Picture& expected) const {
    return test::Differences(expected, test::PictureOf(ctx.installFolder, expected));
  }

  test::PrivateCurrentUser privateUser;
  ScratchFolder scratch{"journal"};
  InstallContext ctx;
};

// A run that fails puts back what it replaced, removes what it made and
// starts the program it ended; one that commits keeps its files and drops
// its backups. Either way the journal goes.
TEST_F(JournalTest, RollBackUndoesEveryKindOfChangeAndCommitKeepsThem) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "roll back");
    RemoveFolderTree(ctx.installFolder);
    ASSERT_TRUE(EnsureFolderFor(ctx.installFolder));
    Write("replaced.txt", "old replaced");
    Write("edited.ini", "old edited");
    Write("unpacked\\one.txt", "old unpacked");
    ASSERT_TRUE(test::PlaceSleeper(In("server\\server.exe")));
    StartedProcesses procs;
    ASSERT_GT(procs.Start(In("server\\server.exe")), 0);

    std::unique_ptr<InstallJournal> journal;
    ASSERT_TRUE(InstallJournal::Begin(ctx, journal));
    EXPECT_TRUE(PathExists(In(kJournalFile)));
    ASSERT_TRUE(journal->MakeWay(In("replaced.txt")));
    Write("replaced.txt", "new replaced");
    ASSERT_TRUE(journal->MakeWay(In("created.txt")));
    Write("created.txt", "new created");
    ASSERT_TRUE(journal->EnsureFolder(In("made\\deeper\\")));
    Write("made\\deeper\\inside.txt", "new inside");
    ASSERT_TRUE(journal->MakeWay(In("made\\deeper\\inside.txt")));  // inside a new folder: nothing to keep
    ASSERT_TRUE(journal->KeepCopy(In("edited.ini")));
    Write("edited.ini", "new edited");
    ASSERT_TRUE(journal->MoveAside(In("unpacked"), In("unpacked.old")));
    Write("unpacked\\one.txt", "new unpacked");
    ASSERT_TRUE(journal->WillEnd(MatchingPrograms("server.exe", ctx.installFolder, ctx.processId)));
    TerminateProcesses("server.exe", ctx.installFolder, 0, ctx.processId);

    if (commit) {
      ASSERT_TRUE(journal->Commit());
      const std::map<std::string, std::string> kept = {
          {"replaced.txt", "new replaced"},  {"replaced.txt.bak", "<missing>"}, {"created.txt", "new created"},
          {"made\\deeper\\inside.txt", "new inside"}, {"edited.ini", "new edited"}, {"edited.ini.bak", "<missing>"},
          {"unpacked\\one.txt", "new unpacked"}, {"unpacked.old", "<missing>"},
      };
      EXPECT_EQ(Unlike(kept), "");
      EXPECT_LT(FindProcess("server.exe", ctx.installFolder), 1) << "a committed run starts nothing";
    } else {
      const UndoOutcome undone = journal->RollBack();
      EXPECT_TRUE(undone.failed.empty()) << undone.failed.front().Describe();
      EXPECT_EQ(undone.Summary(), "rolled back: 3 restored, 2 removed");
      const std::map<std::string, std::string> back = {
          {"replaced.txt", "old replaced"}, {"replaced.txt.bak", "<missing>"}, {"created.txt", "<missing>"},
          {"made", "<missing>"}, {"edited.ini", "old edited"}, {"edited.ini.bak", "<missing>"},
          {"unpacked\\one.txt", "old unpacked"}, {"unpacked.old", "<missing>"},
      };
      EXPECT_EQ(Unlike(back), "");
      ASSERT_EQ(undone.restarted.size(), 1u);
      EXPECT_GT(FindProcess("server.exe", ctx.installFolder), 0) << "the ended program runs again";
    }
    journal.reset();
    EXPECT_FALSE(PathExists(In(kJournalFile)));
    TerminateProcesses("server.exe", ctx.installFolder, 0, ctx.processId);
  }
}

// A killed run's journal, as the next start finds it. Before the kill the
// run had replaced a.txt (its backup beside it), made b.txt and folder d.
TEST_F(JournalTest, RecoveryActsOnWholeRecordsOnlyAndNeverOnABrokenJournal) {
  const std::string header = JournalHeader();
  const std::string backup = Record(JournalKind::kBackup, {"a.txt", "a.txt.bak"});
  const std::string created = Record(JournalKind::kNewFile, {"b.txt"});
  const std::string folder = Record(JournalKind::kNewFolder, {"d"});
  const std::string commit = Record(JournalKind::kCommit, {});
  const struct {
    const char* what;
    std::string text;
    std::map<std::string, std::string> after;
    bool setAside;
  } cases[] = {
      {"rolled back", header + backup + created + folder,
       {{"a.txt", "old a"}, {"a.txt.bak", "<missing>"}, {"b.txt", "<missing>"}, {"d", "<missing>"}}, false},
      // The torn record's change was never made: its folder is left.
      {"torn last record", header + backup + created + folder.substr(0, 9),
       {{"a.txt", "old a"}, {"b.txt", "<missing>"}, {"d", "<folder>"}}, false},
      {"commit begun", header + backup + created + folder + commit,
       {{"a.txt", "new a"}, {"a.txt.bak", "<missing>"}, {"b.txt", "new b"}, {"d", "<folder>"}}, false},
      {"broken", header + backup + "garbage\n" + created,
       {{"a.txt", "new a"}, {"a.txt.bak", "old a"}, {"b.txt", "new b"}, {"d", "<folder>"}}, true},
      // A lie that leaves the installation makes the whole journal unread.
      {"a path outside", header + created + Record(JournalKind::kNewFile, {"..\\keep.txt"}),
       {{"b.txt", "new b"}, {"..\\keep.txt", "not the installation's"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveFolderTree(ctx.installFolder);
    DeleteFileA((scratch / "keep.txt").c_str());
    Write("a.txt", "new a");
    Write("a.txt.bak", "old a");
    Write("b.txt", "new b");
    Write("d\\e.txt", "new e");
    ASSERT_TRUE(WriteWholeFile(scratch / "keep.txt", "not the installation's"));
    ASSERT_TRUE(WriteWholeFile(In(kJournalFile), c.text));

    EXPECT_TRUE(RecoverInstallation(ctx));
    EXPECT_EQ(Unlike(c.after), "");
    EXPECT_FALSE(PathExists(In(kJournalFile)));
    EXPECT_EQ(PathExists(In(std::string(kJournalFile) + kSetAsideSuffix)), c.setAside);
    DeleteFileA(In(std::string(kJournalFile) + kSetAsideSuffix).c_str());
  }
  // Nothing to recover: nothing happens.
  EXPECT_TRUE(RecoverInstallation(ctx));
}

// A run starting over a journal an earlier one left finishes that first.
TEST_F(JournalTest, BeginRecoversAnEarlierJournalFirst) {
  Write("a.txt", "new a");
  Write("a.txt.bak", "old a");
  ASSERT_TRUE(WriteWholeFile(In(kJournalFile), JournalHeader() + Record(JournalKind::kBackup, {"a.txt", "a.txt.bak"})));
  std::unique_ptr<InstallJournal> journal;
  ASSERT_TRUE(InstallJournal::Begin(ctx, journal));
  EXPECT_EQ(Content("a.txt"), "old a");
  journal->RollBack();
}

}  // namespace
}  // namespace zir
