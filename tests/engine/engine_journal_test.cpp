// The install journal: its text read back whole, torn or broken; a run's
// changes undone or committed from it; and the start-up's recovery of a
// journal a killed run left, including one that lies.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <map>
#include <memory>

#include <cstdlib>

#include "engine/journal/install_journal.h"
#include "engine/journal/journal_owner.h"
#include "formats/journal_records.h"
#include "engine/register/folder_security.h"
#include "engine/register/registration.h"
#include "engine/system/process_utils.h"
#include "engine_test_support.h"
#include "files.h"
#include "formats/journal_records.h"
#include "text.h"

namespace zir {
namespace {

using test::ScratchFolder;
using test::StartedProcesses;

// Gives the encoded bytes of one record. A journal's text is JournalHeader() followed by such
// records back to back, so the tests build whole, torn and lying journals by joining and cutting
// these strings.
std::string Record(JournalKind kind, std::vector<std::string> fields) {
  return EncodeJournalRecord({kind, std::move(fields)});
}

constexpr char kRunId[] = "0123456789abcdef0123456789abcdef";
constexpr char kOtherRunId[] = "fedcba9876543210fedcba9876543210";
constexpr char kFileId[] = "00000001000000020000000a";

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
      {"an entry of the wrong size", header + Record(JournalKind::kEntry, {"+", "2", "x", "y", "z"}),
       JournalText::kBroken, 0, false},
      {"an entry that was not there", header + Record(JournalKind::kEntry, {"-", "2", "x", "y"}), JournalText::kWhole,
       1, false},
      {"a run first", header + Record(JournalKind::kRun, {kRunId}) + backup, JournalText::kWhole, 2, false},
      {"a run after the first", header + backup + Record(JournalKind::kRun, {kRunId}), JournalText::kBroken, 0,
       false},
      {"a run id that is not one", header + Record(JournalKind::kRun, {"0123"}), JournalText::kBroken, 0, false},
      {"an ended program with its file", header + Record(JournalKind::kEnded, {"a.exe", kFileId}),
       JournalText::kWhole, 1, false},
      {"an ended program without its file", header + Record(JournalKind::kEnded, {"a.exe"}), JournalText::kBroken, 0,
       false},
  };
  for (const auto& c : cases) {
    const ParsedJournal parsed = ParseJournal(c.text);
    EXPECT_EQ(parsed.RunId(), std::string(c.what) == "a run first" ? kRunId : "") << c.what;
    EXPECT_EQ(parsed.state, c.state) << c.what;
    EXPECT_EQ(parsed.records.size(), c.records) << c.what;
    EXPECT_EQ(parsed.Committing(), c.committing) << c.what;
  }
  // Fields with the separators in them come back as written.
  const JournalRecord odd{JournalKind::kEntry, {"+", "3", "a\tb", "c\nd", "100%", "", "e\rf", "g"}};
  const ParsedJournal parsed = ParseJournal(header + EncodeJournalRecord(odd));
  ASSERT_EQ(parsed.records.size(), 1u);
  EXPECT_EQ(parsed.records[0].fields, odd.fields);
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test goes on without its
    // private user.
    ASSERT_TRUE(privateUser.ok());
    // The closing backslash matters: In() joins by plain concatenation and adds no separator.
    SetInstallFolder(ctx, scratch / "tavrin\\");
    ASSERT_TRUE(EnsureFolderFor(ctx.installFolder));
    ctx.desktopFolder = scratch / "desktop\\";
    ASSERT_TRUE(EnsureFolderFor(ctx.desktopFolder));
    ctx.processId = GetCurrentProcessId();
  }
  // Ends programs still running from the install folder while the members are still alive, since
  // Windows won't delete the file of a running program.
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

  // Declared first, so it is set up before the scratch folder and the context and destroyed after
  // them.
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

// Files the placement moved in through handles it kept are flushed through
// those handles and let go of them: after a commit each opens exclusively
// (no handle of the run is left on it), more files than the flushes hold
// at once included; an undo removes the ones the run created.
TEST_F(JournalTest, FilesHandedOverWithTheirHandlesAreFlushedAndLetGo) {
  // Beyond the handles the flushes hold at once (kMostHeldFlushes).
  constexpr int kFiles = 300;
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "roll back");
    RemoveFolderTree(ctx.installFolder);
    ASSERT_TRUE(EnsureFolderFor(ctx.installFolder));
    const std::string extracted = scratch / "extracted\\";
    ASSERT_TRUE(EnsureFolderFor(extracted));
    std::unique_ptr<InstallJournal> journal;
    ASSERT_TRUE(InstallJournal::Begin(ctx, journal));
    for (int k = 0; k < kFiles; ++k) {
      const std::string name = "f" + std::to_string(k) + ".txt";
      ASSERT_TRUE(WriteWholeFile(extracted + name, "content " + name));
      ASSERT_TRUE(journal->MakeWay(In(name)));
      UniqueHandle held;
      ASSERT_TRUE(MoveFileHeld(extracted + name, In(name), held));
      journal->Wrote(In(name), std::move(held));
    }
    if (commit) {
      ASSERT_TRUE(journal->Commit());
      for (int k = 0; k < kFiles; ++k) {
        const std::string path = In("f" + std::to_string(k) + ".txt");
        UniqueHandle alone(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(alone.valid()) << path << " is still held (error " << GetLastError() << ")";
      }
      EXPECT_EQ(Content("f7.txt"), "content f7.txt");
    } else {
      const UndoOutcome undone = journal->RollBack();
      EXPECT_TRUE(undone.failed.empty()) << undone.failed.front().Describe();
      EXPECT_EQ(undone.removed, kFiles);
      for (int k = 0; k < kFiles; ++k) EXPECT_FALSE(PathExists(In("f" + std::to_string(k) + ".txt"))) << k;
    }
    journal.reset();
    EXPECT_FALSE(PathExists(In(kJournalFile)));
  }
}

// A killed run's journal, as the next start finds it. Before the kill the
// run had replaced a.txt (its backup beside it), made b.txt and folder d.
TEST_F(JournalTest, RecoveryActsOnWholeRecordsOnlyAndNeverOnABrokenJournal) {
  const std::string header = JournalHeader() + Record(JournalKind::kRun, {kRunId});
  const std::string backup = Record(JournalKind::kBackup, {"a.txt", "a.txt.bak"});
  const std::string created = Record(JournalKind::kNewFile, {"b.txt"});
  const std::string folder = Record(JournalKind::kNewFolder, {"d"});
  const std::string commit = Record(JournalKind::kCommit, {});
  const struct {
    const char* what;
    std::string text;
    std::map<std::string, std::string> after;
    const char* setAside;  // the suffix it is set aside with, or null
  } cases[] = {
      {"rolled back", header + backup + created + folder,
       {{"a.txt", "old a"}, {"a.txt.bak", "<missing>"}, {"b.txt", "<missing>"}, {"d", "<missing>"}}, nullptr},
      // The torn record's change was never made: its folder is left.
      {"torn last record", header + backup + created + folder.substr(0, 9),
       {{"a.txt", "old a"}, {"b.txt", "<missing>"}, {"d", "<folder>"}}, nullptr},
      {"commit begun", header + backup + created + folder + commit,
       {{"a.txt", "new a"}, {"a.txt.bak", "<missing>"}, {"b.txt", "new b"}, {"d", "<folder>"}}, nullptr},
      {"broken", header + backup + "garbage\n" + created,
       {{"a.txt", "new a"}, {"a.txt.bak", "old a"}, {"b.txt", "new b"}, {"d", "<folder>"}}, kSetAsideSuffix},
      // A lie that leaves the installation makes the whole journal unread.
      {"a path outside", header + created + Record(JournalKind::kNewFile, {"..\\keep.txt"}),
       {{"b.txt", "new b"}, {"..\\keep.txt", "not the installation's"}}, kSetAsideSuffix},
      // Anyone can write a journal in the record format: only one whose run
      // id this user recorded for the folder is acted on.
      {"no run id", JournalHeader() + backup + created + folder,
       {{"a.txt", "new a"}, {"a.txt.bak", "old a"}, {"b.txt", "new b"}, {"d", "<folder>"}}, kForeignSuffix},
      {"another run's id", JournalHeader() + Record(JournalKind::kRun, {kOtherRunId}) + backup + created + folder,
       {{"a.txt", "new a"}, {"a.txt.bak", "old a"}, {"b.txt", "new b"}, {"d", "<folder>"}}, kForeignSuffix},
      {"torn inside its run id", header.substr(0, header.size() - 5),
       {{"a.txt", "new a"}, {"a.txt.bak", "old a"}, {"b.txt", "new b"}, {"d", "<folder>"}}, kForeignSuffix},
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
    ASSERT_TRUE(RecordJournalRun(ctx.installFolder, kRunId));

    EXPECT_TRUE(RecoverInstallation(ctx));
    EXPECT_EQ(Unlike(c.after), "");
    EXPECT_FALSE(PathExists(In(kJournalFile)));
    for (const char* suffix : {kSetAsideSuffix, kForeignSuffix}) {
      EXPECT_EQ(PathExists(In(std::string(kJournalFile) + suffix)), c.setAside == suffix) << suffix;
      DeleteFileA(In(std::string(kJournalFile) + suffix).c_str());
    }
    // A journal acted on is done with; one set aside leaves the record of
    // this user's run alone.
    EXPECT_EQ(RecordedJournalRun(ctx.installFolder), c.setAside ? kRunId : "");
  }
  // Nothing to recover: nothing happens.
  EXPECT_TRUE(RecoverInstallation(ctx));
}

// A run starting over a journal an earlier one left finishes that first.
TEST_F(JournalTest, BeginRecoversAnEarlierJournalFirst) {
  Write("a.txt", "new a");
  Write("a.txt.bak", "old a");
  ASSERT_TRUE(WriteWholeFile(In(kJournalFile), JournalHeader() + Record(JournalKind::kRun, {kRunId}) +
                                                  Record(JournalKind::kBackup, {"a.txt", "a.txt.bak"})));
  ASSERT_TRUE(RecordJournalRun(ctx.installFolder, kRunId));
  std::unique_ptr<InstallJournal> journal;
  ASSERT_TRUE(InstallJournal::Begin(ctx, journal));
  EXPECT_EQ(Content("a.txt"), "old a");
  // The new run's own id is on record while it runs, and gone after.
  const std::string own = RecordedJournalRun(ctx.installFolder);
  EXPECT_TRUE(IsRunId(own) && own != kRunId) << own;
  journal->RollBack();
  EXPECT_EQ(RecordedJournalRun(ctx.installFolder), "");
}

// A file standing where the run is to make a folder is not the run's: the
// placement fails with its reason, and the undo leaves the file.
TEST_F(JournalTest, AFileWhereAFolderIsToBeMadeFailsAndStays) {
  Write("logs", "a file of the operator's");
  std::unique_ptr<InstallJournal> journal;
  ASSERT_TRUE(InstallJournal::Begin(ctx, journal));
  const Result made = journal->EnsureFolder(In("logs\\today\\"));
  EXPECT_FALSE(made);
  EXPECT_NE(made.Describe().find("a file stands where a folder is to be made"), std::string::npos) << made.Describe();
  const UndoOutcome undone = journal->RollBack();
  EXPECT_TRUE(undone.failed.empty());
  EXPECT_EQ(Content("logs"), "a file of the operator's");
}

// A program is started again only from the file it ran from.
TEST_F(JournalTest, AnEndedProgramStartsAgainOnlyFromItsOwnFile) {
  ASSERT_TRUE(test::PlaceSleeper(In("server.exe")));
  ASSERT_TRUE(test::PlaceSleeper(In("other.exe")));
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "another file put there since" : "its own file");
    StartedProcesses procs;
    ASSERT_GT(procs.Start(In("server.exe")), 0);
    std::unique_ptr<InstallJournal> journal;
    ASSERT_TRUE(InstallJournal::Begin(ctx, journal));
    ASSERT_TRUE(journal->WillEnd(MatchingPrograms("server.exe", ctx.installFolder, ctx.processId)));
    TerminateProcesses("server.exe", ctx.installFolder, 0, ctx.processId);
    if (swapped) {
      ASSERT_TRUE(MoveFileExA(In("server.exe").c_str(), In("old.exe").c_str(), 0));
      ASSERT_TRUE(CopyFileA(In("other.exe").c_str(), In("server.exe").c_str(), FALSE));
    }
    const UndoOutcome undone = journal->RollBack();
    EXPECT_EQ(undone.restarted.size(), swapped ? 0u : 1u);
    EXPECT_EQ(FindProcess("server.exe", ctx.installFolder) > 0, !swapped);
    TerminateProcesses("server.exe", ctx.installFolder, 0, ctx.processId);
  }
}

// A start killed in the middle of its own recovery leaves the journal as it
// was, with the steps up to the kill done: the next start finishes the
// work. Undo goes last record first, each step on its own, so a recovery
// killed after k steps left what recovering the last k records alone
// leaves; a commit's completion killed part-way left some backups removed.
TEST_F(JournalTest, ARecoveryKilledAtAnyRecordIsFinishedByTheNext) {
  const std::vector<std::string> before = {"a", "b", "c", "1", "e", "f"};
  const std::vector<std::string> written = {"A", "B", "C", "2", "E", "F"};
  std::vector<std::string> entry = {"+", "6"};
  entry.insert(entry.end(), before.begin(), before.end());
  entry.insert(entry.end(), written.begin(), written.end());
  const std::vector<std::string> records = {
      Record(JournalKind::kBackup, {"a.txt", "a.txt.bak"}), Record(JournalKind::kNewFile, {"b.txt"}),
      Record(JournalKind::kNewFolder, {"d"}),               Record(JournalKind::kBackup, {"c.ini", "c.ini.bak"}),
      Record(JournalKind::kEntry, entry),
  };
  const auto changed = [&] {
    RemoveFolderTree(ctx.installFolder);
    Write("a.txt", "new a");
    Write("a.txt.bak", "old a");
    Write("b.txt", "new b");
    Write("d\\e.txt", "new e");
    Write("c.ini", "new c");
    Write("c.ini.bak", "old c");
    ASSERT_TRUE(RestoreUninstallEntry(written));
  };
  const auto recover = [&](size_t from, bool commit) {
    std::string text = JournalHeader() + Record(JournalKind::kRun, {kRunId});
    for (size_t k = from; k < records.size(); ++k) text += records[k];
    if (commit) text += Record(JournalKind::kCommit, {});
    ASSERT_TRUE(WriteWholeFile(In(kJournalFile), text));
    ASSERT_TRUE(RecordJournalRun(ctx.installFolder, kRunId));
    EXPECT_TRUE(RecoverInstallation(ctx));
  };
  for (size_t done = 0; done <= records.size(); ++done) {
    SCOPED_TRACE("rollback killed after " + std::to_string(done) + " steps");
    changed();
    recover(records.size() - done, false);  // the steps done before the kill
    recover(0, false);                       // the next start
    const std::map<std::string, std::string> back = {
        {"a.txt", "old a"}, {"a.txt.bak", "<missing>"}, {"b.txt", "<missing>"},
        {"d", "<missing>"}, {"c.ini", "old c"},         {"c.ini.bak", "<missing>"},
    };
    for (const auto& [path, content] : back) EXPECT_EQ(Content(path), content) << path;
    std::vector<std::string> now;
    ASSERT_TRUE(ReadUninstallEntry(now));
    EXPECT_EQ(now, before);
    EXPECT_FALSE(PathExists(In(kJournalFile)));
  }
  for (const char* removedFirst : {"", "a.txt.bak", "c.ini.bak"}) {
    SCOPED_TRACE(std::string("commit killed after removing ") + (*removedFirst ? removedFirst : "nothing"));
    changed();
    if (*removedFirst) DeleteFileA(In(removedFirst).c_str());
    recover(0, true);
    const std::map<std::string, std::string> kept = {
        {"a.txt", "new a"}, {"a.txt.bak", "<missing>"}, {"b.txt", "new b"},
        {"d", "<folder>"},  {"c.ini", "new c"},         {"c.ini.bak", "<missing>"},
    };
    for (const auto& [path, content] : kept) EXPECT_EQ(Content(path), content) << path;
    std::vector<std::string> now;
    ASSERT_TRUE(ReadUninstallEntry(now));
    EXPECT_EQ(now, written);
  }
}

// A journal kept for a later start (an undo step failed) must not undo what
// was done since: the entry and a desktop shortcut go back only while they
// are still what this run wrote.
TEST_F(JournalTest, EntryAndShortcutGoBackOnlyWhileStillThisRunsOwn) {
  const std::string link = ctx.desktopFolder + test::L("Velmora服务端.lnk");
  const std::vector<std::string> before = {"a", "b", "c", "1", "e", "f"};
  const std::vector<std::string> ours = {"A", "B", "C", "2", "E", "F"};
  const std::vector<std::string> later = {"X", "B", "C", "3", "E", "F"};
  for (bool changedSince : {false, true}) {
    SCOPED_TRACE(changedSince ? "changed since" : "still the run's");
    ASSERT_TRUE(RestoreUninstallEntry(before));
    ASSERT_TRUE(WriteWholeFile(link, "shortcut before"));
    std::unique_ptr<InstallJournal> journal;
    ASSERT_TRUE(InstallJournal::Begin(ctx, journal));
    ASSERT_TRUE(journal->KeepShortcut(link));
    ASSERT_TRUE(journal->KeepUninstallEntry(ours));
    ASSERT_TRUE(WriteWholeFile(link, "shortcut of the run"));
    ASSERT_TRUE(journal->ShortcutsWritten());
    ASSERT_TRUE(RestoreUninstallEntry(ours));
    if (changedSince) {
      ASSERT_TRUE(RestoreUninstallEntry(later));
      ASSERT_TRUE(WriteWholeFile(link, "shortcut of a later run"));
    }
    journal->RollBack();
    std::vector<std::string> now;
    ASSERT_TRUE(ReadUninstallEntry(now));
    EXPECT_EQ(now, changedSince ? later : before);
    EXPECT_EQ(ReadWholeFile(link), changedSince ? "shortcut of a later run" : "shortcut before");
  }
}

// The links laid out by run-with-links.sh (Wine shows a Unix symbolic link
// as a reparse point and makes none itself): below "journal\" an
// installation whose "tavrin\inside" and "tavrin\made\link" lead to
// "outside\", and "start" leading there too.
class JournalLinksTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    const char* links = std::getenv("ZIR_TEST_LINKS");
    if (!links) GTEST_SKIP() << "needs the links of run-with-links.sh";
    base = EnsureTrailingBackslash(links) + "journal\\";
    outside = EnsureTrailingBackslash(links) + "outside\\";
    SetInstallFolder(ctx, base + "tavrin\\");
    for (const char* name : {"a.txt", "a.txt.bak", "victim.txt"})
      ASSERT_TRUE(WriteWholeFile(outside + name, std::string("outside ") + name));
  }
  // What lies outside, as the test wrote it.
  void ExpectOutsideUntouched() const {
    for (const char* name : {"a.txt", "a.txt.bak", "victim.txt"})
      EXPECT_EQ(ReadWholeFile(outside + name), std::string("outside ") + name) << name;
  }
  std::string base, outside;
};

// Every undo step and backup removal through a link is refused: nothing
// behind it is touched, and the log names the step.
TEST_F(JournalLinksTest, UndoAndCommitNeverReachThroughALink) {
  const std::string records = Record(JournalKind::kBackup, {"inside\\a.txt", "inside\\a.txt.bak"}) +
                              Record(JournalKind::kNewFile, {"inside\\victim.txt"}) +
                              Record(JournalKind::kNewFolder, {"inside"});
  for (const char* ending : {"", "commit"}) {
    SCOPED_TRACE(*ending ? "commit begun" : "rolled back");
    ASSERT_TRUE(WriteWholeFile(In(kJournalFile), JournalHeader() + Record(JournalKind::kRun, {kRunId}) + records +
                                                      (*ending ? Record(JournalKind::kCommit, {}) : "")));
    ASSERT_TRUE(RecordJournalRun(ctx.installFolder, kRunId));
    const Result recovered = RecoverInstallation(ctx);
    if (!*ending) {
      EXPECT_FALSE(recovered);
      EXPECT_NE(recovered.Describe().find("refused"), std::string::npos) << recovered.Describe();
    }
    ExpectOutsideUntouched();
    EXPECT_TRUE(IsReparsePoint(In("inside"))) << "the link itself stays";
    DeleteFileA(In(kJournalFile).c_str());
  }
}

// A folder tree is removed without following a link, below or at its start.
// Windows removes a junction itself; Wine has no call that removes a Unix
// link to a folder (each acts on the folder it leads to, refused as not
// empty), so there the link stays and the removal fails, still touching
// nothing behind it.
TEST_F(JournalLinksTest, FolderTreeRemovalRemovesLinksNotWhatTheyLeadTo) {
  EXPECT_EQ(RemoveFolderTree(base + "start\\"), !test::UnderWine());
  ExpectOutsideUntouched();
  // The undo of a folder the run made, with a link inside it.
  ASSERT_TRUE(WriteWholeFile(In(kJournalFile), JournalHeader() + Record(JournalKind::kRun, {kRunId}) +
                                                   Record(JournalKind::kNewFolder, {"made"})));
  ASSERT_TRUE(RecordJournalRun(ctx.installFolder, kRunId));
  EXPECT_EQ(static_cast<bool>(RecoverInstallation(ctx)), !test::UnderWine());
  EXPECT_EQ(PathExists(In("made")), test::UnderWine());
  ExpectOutsideUntouched();
}

}  // namespace
}  // namespace zir
