// The files a release no longer lists: what goes, what stays, and that the
// journal undoes or keeps the removal with the run.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <memory>

#include "digest_service.h"
#include "engine/journal/install_journal.h"
#include "engine/placement/removed_files.h"
#include "engine_test_support.h"
#include "files.h"
#include "text.h"

namespace zir {
namespace {

using test::ScratchFolder;

std::string Md5(const std::string& bytes) { return LowerAscii(test::Digests().Md5OfBytes(bytes)); }

// A manifest member for a file with this content (or a folder).
std::string Member(const std::string& key, const std::string& path, const std::string* content) {
  std::string escaped;
  for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  if (!content) return "\"" + key + "\":{\"md5\":\"\",\"path\":\"" + escaped + "\",\"ex\":\".dir\",\"type\":\"d\"}";
  return "\"" + key + "\":{\"md5\":\"" + Md5(*content) + "\",\"path\":\"" + escaped +
         "\",\"ex\":\".txt\",\"type\":\"f\"}";
}

class RemovedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(privateUser.ok());
    ctx = test::TestContext(scratch / "own\\", scratch / "tavrin\\");
    ctx.desktopFolder = scratch / "desktop\\";
    ASSERT_TRUE(EnsureFolderFor(ctx.desktopFolder));
  }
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
  size_t Backups() const {
    size_t n = 0;
    WIN32_FIND_DATAA found{};
    HANDLE find = FindFirstFileA((ctx.installFolder + "~removed.*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return 0;
    do ++n; while (FindNextFileA(find, &found));
    FindClose(find);
    return n;
  }

  test::PrivateCurrentUser privateUser;
  ScratchFolder scratch{"removed"};
  InstallContext ctx;
};

// The installed release placed gone\a.txt, gone\sub\b.txt, kept.txt,
// edited.txt and the folder empty\; the new one lists only kept.txt. What
// was placed goes with its folders; a file changed since, and one no
// release placed, stay. A rollback brings everything back; a commit leaves
// no backup.
TEST_F(RemovedFilesTest, WhatTheReleasePlacedGoesUnlessItChangedAndTheJournalDecides) {
  const std::string a = "a", b = "b", kept = "kept", placed = "as placed";
  const std::string installed = "{" + Member("m1", "gone\\a.txt", &a) + "," + Member("m2", "gone\\sub\\b.txt", &b) +
                                "," + Member("m3", "kept.txt", &kept) + "," + Member("m4", "edited.txt", &placed) +
                                "," + Member("m5", "empty", nullptr) + "}";
  const std::string release = "{" + Member("m3", "KEPT.txt", &kept) + "}";
  const std::map<std::string, std::string> before = {
      {"gone\\a.txt", a},      {"gone\\sub\\b.txt", b},      {"kept.txt", kept},
      // mine.txt: a file of the café in a folder of the release, which stays.
      {"edited.txt", "edited"}, {"gone\\mine.txt", "mine"},  {"empty", "<folder>"},
  };
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "roll back");
    RemoveFolderTree(ctx.installFolder);
    ASSERT_TRUE(EnsureFolderFor(ctx.installFolder));
    for (const auto& [path, content] : before) {
      if (content == "<folder>")
        ASSERT_TRUE(EnsureFolderFor(In(path + "\\")));
      else
        Write(path, content);
    }
    std::unique_ptr<InstallJournal> journal;
    ASSERT_TRUE(InstallJournal::Begin(ctx, journal));
    InstallContext running = ctx;
    running.journal = journal.get();
    RemovalCounts counts;
    ASSERT_TRUE(RemoveDroppedFiles(running, installed, release, counts));
    EXPECT_EQ(counts.files, 2);
    EXPECT_EQ(counts.folders, 2);  // gone\sub and empty; gone keeps mine.txt
    EXPECT_EQ(counts.kept, 1);
    const std::map<std::string, std::string> after = {
        {"gone\\a.txt", "<missing>"}, {"gone\\sub\\b.txt", "<missing>"}, {"gone\\sub", "<missing>"},
        {"kept.txt", kept},           {"edited.txt", "edited"},          {"gone\\mine.txt", "mine"},
        {"empty", "<missing>"},
    };
    EXPECT_EQ(Unlike(after), "");
    if (commit) {
      ASSERT_TRUE(journal->Commit());
      EXPECT_EQ(Unlike(after), "");
      EXPECT_EQ(Backups(), 0u);
    } else {
      const UndoOutcome undone = journal->RollBack();
      EXPECT_TRUE(undone.failed.empty());
      EXPECT_EQ(Unlike(before), "");
      EXPECT_EQ(Backups(), 0u);
    }
    EXPECT_FALSE(PathExists(In(kJournalFile)));
  }
}

// Nothing is removed on the word of a manifest that does not read, nor on a
// first installation's (none).
TEST_F(RemovedFilesTest, NoInstalledManifestRemovesNothing) {
  const std::string a = "a";
  Write("a.txt", a);
  for (const std::string installed : {std::string(), std::string("{not json")}) {
    RemovalCounts counts;
    ASSERT_TRUE(RemoveDroppedFiles(ctx, installed, "{}", counts));
    EXPECT_EQ(counts.files + counts.folders + counts.kept, 0);
    EXPECT_EQ(Content("a.txt"), a);
  }
}

}  // namespace
}  // namespace zir
