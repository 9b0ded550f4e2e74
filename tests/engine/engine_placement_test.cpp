// File placement: the install and web decisions in their rule order, the
// ".exe"-first ordering, replacing running programs through ".bak", the web
// pass's published names, and manifests that try to write outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "digest_service.h"
#include "engine/extract/archive_extract.h"
#include "engine/install/install_context.h"
#include "engine/journal/install_journal.h"
#include "engine/placement/file_placement.h"
#include "engine/placement/placement_index.h"
#include "engine/system/process_utils.h"
#include "engine_test_support.h"
#include "handles.h"
#include "text.h"

namespace zir {
namespace {

using test::L;
using test::ScratchFolder;
using test::StartedProcesses;

using test::Digests;

// A package being put together in tempFolder, with its manifest text.
class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = test::TestContext(scratch / "own\\", scratch / "tavrin\\");
    InstallContext& s = ctx;
    // The name the "self" entry of the rule-order test uses to stand for the installer's own file.
    s.exeFileName = "setup-copy.exe";
    EnsureFolderFor(s.tempFolder);
    EnsureFolderFor(s.ownFolder);
  }

  // Stores `content` in the package and lists it; `keys` adds manifest keys
  // (UTF-8 JSON members, e.g. "\"one\":true"). Returns the md5.
  std::string Add(const std::string& id, const std::string& utf8Path, const std::string& content,
                  const std::string& keys = std::string(), const std::string& type = "f") {
    // The md5 names the stored file, so two entries with equal content and extension share one
    // file in the package.
    std::string md5 = LowerAscii(Digests().Md5OfBytes(content));
    std::string ex = type == "d" ? ".dir" : std::string();
    if (type == "f") {
      size_t dot = utf8Path.find_last_of('.');
      size_t slash = utf8Path.find_last_of('\\');
      // A dot counts only in the last path component: "a.b\c" has no extension. Letter case is
      // kept, so "X.EXE" is stored with ".EXE".
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ex = utf8Path.substr(dot);
    }
    // Folder entries have no md5, so they all share one empty stored file named ".dir".
    if (type == "d") md5.clear();
    WriteWholeFile(ctx.tempFolder + md5 + L(ex.c_str()), type == "d" ? std::string() : content);
    std::string jsonPath;
    for (char c : utf8Path) {
      // JSON needs each backslash doubled. The path is escaped here, but `keys` is pasted in as it
      // is, so callers escape their own values.
      if (c == '\\') jsonPath += "\\\\";
      else jsonPath += c;
    }
    if (!members.empty()) members += ",";
    members += "\"" + id + "\":{\"md5\":\"" + md5 + "\",\"path\":\"" + jsonPath + "\",\"ex\":\"" + ex +
               "\",\"type\":\"" + type + "\"" + (keys.empty() ? "" : "," + keys) + "}";
    return md5;
  }
  // The members are collected in UTF-8, and the manifest is converted as a whole to the local code
  // page, the form in which ReadManifest is given it.
  std::string Manifest() const { return Utf8ToLocal("{" + members + "}"); }
  // Can be called again after a pass: the queues then hold what is still to be done, not the
  // earlier entries as well.
  bool Read() { return ReadManifest(ctx, Manifest(), installQueue, webQueue); }
  // Runs the install pass before the web pass, so an entry in both queues must still have its
  // content available after it was installed. The results of placing and publishing are ignored;
  // tests look at the files or call PlaceEntry themselves.
  void RunPasses() {
    ASSERT_TRUE(OrderExecutablesFirst(installQueue, nullptr));
    for (const FileEntry& e : installQueue) PlaceEntry(ctx, e);
    for (const FileEntry& e : webQueue) PublishEntry(ctx, e);
  }
  // Gives "id:state". In these tests "a" is a target that does not exist yet, "m" one that exists
  // but needs replacing, and an empty state, as in "up:", an entry that was refused.
  static std::vector<std::string> Names(const std::vector<FileEntry>& q) {
    std::vector<std::string> names;
    for (const FileEntry& e : q) names.push_back(e.name + ":" + e.state);
    return names;
  }
  // Takes UTF-8 and converts it, whereas Web takes a name that is already in the local code page.
  std::string Inst(const std::string& utf8) const { return ctx.installFolder + L(utf8.c_str()); }
  std::string Web(const std::string& localName) const { return ctx.webUpdateFolder + localName; }

  ScratchFolder scratch{"place"};
  InstallContext ctx;
  // The manifest's JSON members without the outer braces, which Manifest adds. Tests may assign it
  // directly to list entries that Add would not write.
  std::string members;
  std::vector<FileEntry> installQueue, webQueue;
};

TEST_F(PlacementTest, DerivedFieldsOfAnEntry) {
  Add("srv", "服务端\\KTCoreServer.EXE", "server v1", "\"web\":1,\"zip\":\"plugins\\\\\"");
  ASSERT_TRUE(Read());
  ASSERT_EQ(installQueue.size(), 1u);
  const FileEntry& e = installQueue[0];
  const InstallContext& s = ctx;
  EXPECT_EQ(e.target, s.installFolder + L("服务端\\KTCoreServer.EXE"));
  EXPECT_EQ(e.source, s.tempFolder + e.md5 + ".EXE");
  EXPECT_EQ(WebTargetOf(s, e), s.webUpdateFolder + e.md5 + ".EXE");
  EXPECT_EQ(e.extension, ".exe");
  EXPECT_EQ(FileNameOf(e), "KTCoreServer.EXE");
  EXPECT_EQ(BaseNameOf(e), "KTCoreServer");
  EXPECT_EQ(TargetFolderOf(e), s.installFolder + L("服务端\\"));
  EXPECT_EQ(PathFolderOf(e), L("服务端\\"));
  EXPECT_EQ(e.zipFolder, s.installFolder + "plugins\\");
  EXPECT_EQ(ZipMarkerOf(e), s.installFolder + "plugins\\KTCoreServer\\zip.txt");
  EXPECT_TRUE(e.web);  // a non-zero integer reads as true
  EXPECT_EQ(e.state, "a");
}

TEST_F(PlacementTest, InstallDecisionsFollowTheRuleOrder) {
  // Targets already on disk, each holding "old" content.
  for (const char* p : {"one.txt", "upd.txt", "upddl.txt", "same.txt", "diff.txt", "arch.7z"}) {
    // Only same.txt already holds what its entry will list; the other text targets differ, so
    // content alone would queue them.
    WriteWholeFile(Inst(p), p == std::string("same.txt") ? "same" : "old");
  }
  Add("hidden", "hidden.txt", "h", "\"hide\":true");
  Add("upfile", "patch.update", "u");
  // An absent target is queued before "one" and "update" are looked at; both keep an existing file
  // as it is, as the next two entries show.
  Add("missing", "missing.txt", "m", "\"one\":true,\"update\":true");
  Add("one", "one.txt", "new", "\"one\":true");
  Add("upd", "upd.txt", "new", "\"update\":true");
  // "download" lifts the hold that "update" puts on an existing file: upd.txt is left alone, while
  // upddl.txt is compared and queued as "m".
  Add("upddl", "upddl.txt", "new", "\"update\":true,\"download\":true");
  Add("same", "same.txt", "same");
  Add("diff", "diff.txt", "new");
  Add("arch", "arch.7z", "old", "\"zip\":\"plugins\\\\\"");  // content matches, marker missing
  Add("self", "setup-copy.exe", "x");
  ASSERT_TRUE(Read());
  EXPECT_EQ(Names(installQueue),
            (std::vector<std::string>{"missing:a", "upddl:m", "diff:m", "arch:m", "self:a"}));
  // The installer's own file is never a target when the installation is its folder.
  ctx.ownFolder = ctx.installFolder;
  ASSERT_TRUE(Read());
  EXPECT_EQ(std::count_if(installQueue.begin(), installQueue.end(), [](const FileEntry& e) { return e.name == "self"; }), 0);
}

TEST_F(PlacementTest, WebDecisionsAndPublishedNames) {
  // No web key is given: the name ktupdate.dat at the root is enough to publish it. The nested
  // file of the same name below shows that the folder matters.
  std::string kt = Add("kt", "ktupdate.dat", "kt v1");
  std::string page = Add("page", "WebService\\Html\\index.html", "<html>", "\"web\":true");
  // "hide" keeps an entry out of the install pass only; with "web" it is still published.
  std::string pkg = Add("pkg", "clientpkg\\setup.dat", "pkg", "\"hide\":true,\"web\":true");
  // An ".update" file goes to the web pass without a web key and is not installed.
  Add("notice", "patch\\notice.update", "notice");
  Add("nested", "sub\\ktupdate.dat", "nested");  // not at the root: no web flag forced
  ASSERT_TRUE(Read());
  EXPECT_EQ(Names(installQueue), (std::vector<std::string>{"kt:a", "page:a", "nested:a"}));
  EXPECT_EQ(Names(webQueue), (std::vector<std::string>{"kt:a", "page:a", "pkg:a", "notice:a"}));
  RunPasses();

  EXPECT_EQ(ReadWholeFile(Web("ktupdate.dat")), "kt v1");
  // Publishing ktupdate.dat also writes its md5 as text to md5_update.update, in the web folder
  // and in the installation.
  EXPECT_EQ(ReadWholeFile(Web("md5_update.update")), kt);
  EXPECT_EQ(ReadWholeFile(Inst("md5_update.update")), kt);
  // Ordinary web files are published as md5 plus extension, while ktupdate.dat and ".update" files
  // keep their own names and paths.
  EXPECT_EQ(ReadWholeFile(Web(page + ".html")), "<html>");
  EXPECT_EQ(ReadWholeFile(Web(pkg + ".dat")), "pkg");
  EXPECT_FALSE(PathExists(Inst("clientpkg\\setup.dat")));
  EXPECT_EQ(ReadWholeFile(Web("patch\\notice.update")), "notice");
  EXPECT_FALSE(PathExists(Inst("patch\\notice.update")));

  // Everything in place: a second read queues nothing at all.
  ASSERT_TRUE(Read());
  EXPECT_TRUE(installQueue.empty()) << Names(installQueue).size();
  EXPECT_TRUE(webQueue.empty()) << Names(webQueue).size();
}

TEST_F(PlacementTest, ExecutablesMoveToTheFrontBySwaps) {
  Add("a", "a.txt", "a");
  Add("b", "b.exe", "b");
  Add("c", "c.dll", "c");
  Add("d", "d.exe", "d");
  ASSERT_TRUE(Read());
  ASSERT_TRUE(OrderExecutablesFirst(installQueue, nullptr));
  // Each program found is swapped with the first entry not yet known to be one: a b c d becomes b
  // a c d, then b d c a. The programs keep their order, the others do not: "a" ends up last.
  EXPECT_EQ(Names(installQueue), (std::vector<std::string>{"b:a", "d:a", "c:a", "a:a"}));
  int asked = 0;
  // The callback is asked along the way and says no the second time; the ordering then gives up
  // and returns false. A null callback, as above, means it is never interrupted.
  EXPECT_FALSE(OrderExecutablesFirst(installQueue, [&] { return ++asked < 2; }));
}

TEST_F(PlacementTest, FoldersComeFromEntriesWithAStoredName) {
  Add("logs", "logs", "", "", "d");
  Add("deep", "服务端\\backup", "", "", "d");
  ASSERT_TRUE(Read());
  RunPasses();
  EXPECT_TRUE(FolderExists(Inst("logs")));
  EXPECT_TRUE(FolderExists(Inst("服务端\\backup")));
  // A folder that exists is complete: there is no content to compare, so nothing is queued again.
  ASSERT_TRUE(Read());
  EXPECT_TRUE(installQueue.empty());
}

TEST_F(PlacementTest, FolderEntriesInThePublishersUsualForm) {
  // "type":"d" with a path ending in a backslash and nothing stored for it.
  members = "\"logs\":{\"md5\":\"\",\"path\":\"logs\\\\\",\"ex\":\"\",\"type\":\"d\"},"
            "\"bak\":{\"md5\":\"\",\"path\":\"" + std::string("服务端\\\\backup\\\\") +
            "\",\"type\":\"d\"},"
            "\"up\":{\"md5\":\"\",\"path\":\"..\\\\\",\"type\":\"d\"},"
            "\"root\":{\"md5\":\"\",\"path\":\"\\\\\",\"type\":\"d\"}";
  ASSERT_TRUE(Read());
  // The two that climb out stay queued with their refusal, so placing them fails.
  EXPECT_EQ(Names(installQueue), (std::vector<std::string>{"logs:a", "bak:a", "up:", "root:"}));
  RunPasses();
  EXPECT_TRUE(FolderExists(Inst("logs")));
  EXPECT_TRUE(FolderExists(Inst("服务端\\backup")));
  // A folder made beside the installation instead of inside it would show up here.
  EXPECT_FALSE(FolderExists(scratch / "logs"));
  ASSERT_TRUE(Read());
  // The two good folders now exist and drop out, but a refused entry comes back on each read, so a
  // run cannot pass over it.
  EXPECT_EQ(Names(installQueue), (std::vector<std::string>{"up:", "root:"}));
  for (const FileEntry& e : installQueue) EXPECT_FALSE(PlaceEntry(ctx, e).ok()) << e.name;
}

TEST_F(PlacementTest, RunningProgramIsReplacedThroughBak) {
  StartedProcesses procs;
  const std::string target = Inst("服务端\\KTCoreServer.exe");
  ASSERT_TRUE(test::PlaceSleeper(target));
  int32_t old = procs.Start(target);
  ASSERT_GT(old, 0);
  // The added bytes change the md5, without which the entry would count as up to date and not be
  // queued.
  std::string newBytes = ReadWholeFile(target) + "v2";  // another version of the program
  Add("srv", "服务端\\KTCoreServer.exe", newBytes);
  ASSERT_TRUE(Read());
  ASSERT_EQ(installQueue.size(), 1u);
  PlaceEntry(ctx, installQueue[0]);
  // Windows lets a running program's file be renamed but not overwritten. The old process has to
  // be gone by the end, as the .bak file it runs from cannot be deleted before that.
  EXPECT_TRUE(procs.WaitEnded(old));
  EXPECT_EQ(ReadWholeFile(target), newBytes);
  EXPECT_FALSE(PathExists(target + ".bak"));
}

TEST_F(PlacementTest, LeftoverBakLeavesARunningProgramAlone) {
  StartedProcesses procs;
  const std::string target = Inst("服务端\\KTCoreServer.exe");
  ASSERT_TRUE(test::PlaceSleeper(target));
  const std::string oldBytes = ReadWholeFile(target);
  // Takes the name that the running program's file would be moved to.
  WriteWholeFile(target + ".bak", "left over");
  int32_t old = procs.Start(target);
  ASSERT_GT(old, 0);
  Add("srv", "服务端\\KTCoreServer.exe", oldBytes + "v2");
  ASSERT_TRUE(Read());
  PlaceEntry(ctx, installQueue[0]);
  // With the .bak name taken, the replacement is given up as a whole: the file, the process and
  // the leftover all stay as they were.
  EXPECT_EQ(ReadWholeFile(target), oldBytes);
  EXPECT_TRUE(procs.IsRunning(old));
  EXPECT_EQ(ReadWholeFile(target + ".bak"), "left over");
}

TEST_F(PlacementTest, IdleProgramAndLibraryAreCopiedOver) {
  WriteWholeFile(Inst("Idle.exe"), "old");
  EnsureFolderFor(Inst("client\\plugin.dll"));
  WriteWholeFile(Inst("client\\plugin.dll"), "old");
  Add("idle", "Idle.exe", "new exe");
  // Both keys are needed, since "update" alone would leave the existing library untouched.
  Add("lib", "client\\plugin.dll", "new dll", "\"update\":true,\"download\":true");
  ASSERT_TRUE(Read());
  RunPasses();
  EXPECT_EQ(ReadWholeFile(Inst("Idle.exe")), "new exe");
  EXPECT_EQ(ReadWholeFile(Inst("client\\plugin.dll")), "new dll");
  // With no process running from the file there is no need to move it aside, so no .bak may be
  // left behind.
  EXPECT_FALSE(PathExists(Inst("Idle.exe.bak")));
  EXPECT_FALSE(PathExists(Inst("client\\plugin.dll.bak")));
}

// The package is extracted anew on every run: a file that only one entry
// uses moves into place, one that several share is copied for each, with
// its write time.
TEST_F(PlacementTest, AnExtractedFileUsedOnceMovesASharedOneIsCopied) {
  const std::string solo = Add("solo", "a\\solo.txt", "solo");
  const std::string twin = Add("one", "b\\one.txt", "same");
  // Same content and extension as "one", so both entries name the same source file.
  Add("two", "c\\two.txt", "same");
  const std::string shared = ctx.tempFolder + twin + ".txt";
  // A fixed time in the past, so a target stamped with the moment of copying cannot match by
  // chance.
  const FILETIME old{0x12345600, 0x01d00000};
  {
    // Opened without sharing, so the handle has to be closed before the passes read the file; the
    // enclosing block sees to that. FILE_WRITE_ATTRIBUTES is all that SetFileTime needs.
    UniqueHandle f(CreateFileA(shared.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(f.valid());
    ASSERT_TRUE(SetFileTime(f.get(), nullptr, nullptr, &old));
  }
  ASSERT_TRUE(Read());
  RunPasses();
  EXPECT_EQ(ReadWholeFile(Inst("a\\solo.txt")), "solo");
  // The source is gone because it was moved, not copied.
  EXPECT_FALSE(PathExists(ctx.tempFolder + solo + ".txt"));
  for (const char* path : {"b\\one.txt", "c\\two.txt"}) {
    EXPECT_EQ(ReadWholeFile(Inst(path)), "same") << path;
    WIN32_FILE_ATTRIBUTE_DATA a{};
    ASSERT_TRUE(GetFileAttributesExA(Inst(path).c_str(), GetFileExInfoStandard, &a)) << path;
    EXPECT_EQ(CompareFileTime(&a.ftLastWriteTime, &old), 0) << path;
  }
  // A move for either of the two entries would have taken this file from the other, so it is still
  // here after both.
  EXPECT_EQ(ReadWholeFile(shared), "same");
}

// Under a journal and the placement index, a file moved into place is
// flushed through the handle it moved with and its facts read through it:
// after the commit no handle of the run holds it, and the next run's index
// vouches for it without reading it. A read-only extracted file and a
// shared one (copied) are placed as well, and a rollback takes them all.
TEST_F(PlacementTest, UnderAJournalMovedFilesAreFlushedAndIndexedThroughTheirMove) {
  test::PrivateCurrentUser privateUser;
  ASSERT_TRUE(privateUser.ok());
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "roll back");
    RemoveFolderTree(ctx.installFolder);
    ASSERT_TRUE(EnsureFolderFor(ctx.tempFolder));
    members.clear();
    const std::string plain = Add("plain", "a\\plain.txt", "plain");
    const std::string locked = Add("ro", "b\\readonly.txt", "read-only");
    Add("one", "c\\one.txt", "shared");
    Add("two", "d\\two.txt", "shared");
    const std::string readOnly = ctx.tempFolder + locked + ".txt";
    ASSERT_TRUE(SetFileAttributesA(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    PlacementIndex index(&Digests(), ctx.installFolder);
    std::unique_ptr<InstallJournal> journal;
    ASSERT_TRUE(InstallJournal::Begin(ctx, journal));
    ctx.placedIndex = &index;
    ctx.journal = journal.get();
    ASSERT_TRUE(Read());
    for (const FileEntry& e : installQueue) {
      ASSERT_TRUE(PlaceEntry(ctx, e)) << e.name;
      index.Placed(e.target, e.md5);
    }
    ctx.journal = nullptr;
    ctx.placedIndex = nullptr;
    const std::vector<std::pair<const char*, const char*>> placed = {
        {"a\\plain.txt", "plain"}, {"b\\readonly.txt", "read-only"}, {"c\\one.txt", "shared"}, {"d\\two.txt", "shared"}};
    if (!commit) {
      const UndoOutcome undone = journal->RollBack();
      EXPECT_TRUE(undone.failed.empty()) << undone.failed.front().Describe();
      for (const auto& [path, content] : placed) EXPECT_FALSE(PathExists(Inst(path))) << path;
      continue;
    }
    ASSERT_TRUE(journal->Commit());
    ASSERT_TRUE(index.Save(ctx.installFolder + kPlacementIndexFile));
    for (const auto& [path, content] : placed) {
      EXPECT_EQ(ReadWholeFile(Inst(path)), content) << path;
      UniqueHandle alone(CreateFileA(Inst(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
      EXPECT_TRUE(alone.valid()) << path << " is still held (error " << GetLastError() << ")";
    }
    EXPECT_FALSE(PathExists(ctx.tempFolder + plain + ".txt"));
    PlacementIndex next(&Digests(), ctx.installFolder);
    ASSERT_TRUE(next.Load(ctx.installFolder + kPlacementIndexFile));
    for (const auto& [path, content] : placed)
      EXPECT_EQ(next.Md5Of(Inst(path)), LowerAscii(Digests().Md5OfBytes(content))) << path;
    EXPECT_EQ(next.Hashed(), 0u);
    SetFileAttributesA(Inst("b\\readonly.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

TEST_F(PlacementTest, HostileManifestWritesNothingOutside) {
  // Outside files the manifest tries to reach, each with known content.
  const std::string outside = scratch / "outside.txt";
  WriteWholeFile(outside, "keep");
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string id, md5, path, ex, zip;
  } cases[] = {
      {"up", md5, "..\\\\outside.txt", ".txt", ""},
      {"abs", md5, "C:\\\\x.txt", ".txt", ""},
      {"root", md5, "\\\\x.txt", ".txt", ""},
      {"fwd", md5, "a/../../outside.txt", ".txt", ""},
      {"dots", md5, "a\\\\...\\\\x.txt", ".txt", ""},
      {"zip", md5, "ok.7z", ".txt", "..\\\\..\\\\"},
      {"zipabs", md5, "ok.7z", ".txt", "C:\\\\"},
      {"ex", md5, "ok2.txt", "\\\\..\\\\..\\\\outside.txt", ""},
      {"md5", "..\\\\..\\\\outside", "ok3.txt", ".txt", ""},
      // Names Windows opens a device for, or writes as another name: a
      // writer that took them would wait on a port forever.
      {"device", md5, "com1.txt", ".txt", ""},
      {"devicefolder", md5, "aux\\\\x.txt", ".txt", ""},
      {"devicecase", md5, "sub\\\\LpT3 .log", ".log", ""},
      {"trailingdot", md5, "a.\\\\x.txt", ".txt", ""},
      {"stream", md5, "x.txt:hidden", ".txt", ""},
      {"zipdevice", md5, "ok.7z", ".txt", "nul\\\\"},
      // Longer than the installer's calls reach below the installation.
      {"long", md5, "deep\\\\" + std::string(250, 'x') + ".txt", ".txt", ""},
  };
  std::string text = "{";
  for (const Case& c : cases) {
    if (text.size() > 1) text += ",";
    text += "\"" + c.id + "\":{\"md5\":\"" + c.md5 + "\",\"path\":\"" + c.path + "\",\"ex\":\"" + c.ex +
            "\",\"type\":\"f\",\"web\":true" + (c.zip.empty() ? "" : ",\"zip\":\"" + c.zip + "\"") + "}";
  }
  text += "}";
  WriteWholeFile(ctx.tempFolder + "0123456789abcdef0123456789abcdef.txt", "hostile");
  ASSERT_TRUE(ReadManifest(ctx, Utf8ToLocal(text), installQueue, webQueue));
  // Every hostile entry stays in the install pass with its reason, so the
  // run fails there with a message; none reaches the web pass.
  EXPECT_EQ(installQueue.size(), std::size(cases));
  EXPECT_TRUE(webQueue.empty());
  for (const FileEntry& e : installQueue) {
    EXPECT_FALSE(e.refused.ok()) << e.name;
    const Result placed = PlaceEntry(ctx, e);
    EXPECT_FALSE(placed.ok()) << e.name;
    EXPECT_FALSE(placed.what().empty()) << e.name;
    EXPECT_FALSE(PublishEntry(ctx, e).ok()) << e.name;
  }
  EXPECT_EQ(ReadWholeFile(outside), "keep");
  // Nothing at all was written into the installation.
  EXPECT_FALSE(FolderExists(ctx.installFolder + "sub")) << "a folder was made for a refused entry";
  EXPECT_FALSE(PathExists(ctx.installFolder + "ok2.txt"));
}

// Two names that differ only in case are one file on Windows: the later
// entry (a file beside its twin, or in a folder spelled otherwise) is
// refused, naming the earlier one, instead of silently replacing it.
TEST_F(PlacementTest, CaseOnlyTwinsAreRefused) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const struct {
    const char* id;
    const char* path;
    const char* twinOf;  // null: placed as it is
  } cases[] = {
      {"readme", "README.txt", nullptr},     {"readme2", "Readme.txt", "README.txt"},
      {"docsa", "docs\\\\a.txt", nullptr}, {"docsb", "Docs\\\\b.txt", "docs\\a.txt"},
      {"other", "sub\\\\x.txt", nullptr},  {"other2", "elsewhere\\\\X.TXT", nullptr},
  };
  std::string text = "{";
  for (const auto& c : cases) {
    if (text.size() > 1) text += ",";
    text += "\"" + std::string(c.id) + "\":{\"md5\":\"" + md5 + "\",\"path\":\"" + c.path +
            "\",\"ex\":\".txt\",\"type\":\"f\"}";
  }
  text += "}";
  ASSERT_TRUE(ReadManifest(ctx, text, installQueue, webQueue));
  ASSERT_EQ(installQueue.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const FileEntry& e = installQueue[k];
    SCOPED_TRACE(e.path);
    if (!cases[k].twinOf) {
      EXPECT_TRUE(e.refused.ok()) << e.refused.Describe();
      continue;
    }
    EXPECT_FALSE(e.refused.ok());
    EXPECT_NE(e.refused.Describe().find(std::string("only in case from ") + cases[k].twinOf), std::string::npos)
        << e.refused.Describe();
  }
}

TEST_F(PlacementTest, AFileThatCannotBePlacedFailsAndLeavesTheTarget) {
  struct Case {
    const char* name;
    // Runs between Read and PlaceEntry, so the entry is queued from a good package and the damage
    // appears only when it is placed.
    std::function<void(const std::string& source, const std::string& target)> spoil;
  } cases[] = {
      {"source missing from the package", [](const std::string& source, const std::string&) {
         DeleteFileA(source.c_str());
       }},
      {"source changed after extraction", [](const std::string& source, const std::string&) {
         // The stored name still carries the old md5, so this is noticed only if the content is
         // checked when the file is placed.
         WriteWholeFile(source, "half-written by a scanner");
       }},
      {"a folder where the file goes", [](const std::string&, const std::string& target) {
         DeleteFileA(target.c_str());
         // A folder of the same name cannot be replaced by a file, so placing must report failure
         // rather than clear it away.
         CreateDirectoryA(target.c_str(), nullptr);
       }},
  };
  for (const Case& c : cases) {
    // All the cases use the same id and path, so the previous case's entry has to go before Add
    // lists it again.
    members.clear();
    const std::string target = Inst("client\\skin.dat");
    EnsureFolderFor(target);
    WriteWholeFile(target, "the installed skin");
    Add("skin", "client\\skin.dat", "the new skin");
    ASSERT_TRUE(Read());
    ASSERT_EQ(installQueue.size(), 1u) << c.name;
    c.spoil(installQueue[0].source, target);
    Result placed = PlaceEntry(ctx, installQueue[0]);
    EXPECT_FALSE(placed) << c.name;
    // Read after the failure: neither the new content nor the spoiled source may have reached the
    // target. In the folder case there is no file to read, and both checks hold.
    EXPECT_NE(ReadWholeFile(target), "the new skin") << c.name;
    EXPECT_NE(ReadWholeFile(target), "half-written by a scanner") << c.name;
    EXPECT_FALSE(placed.path().empty()) << c.name << ": the reason names the file";
    // Clears the folder that the last case makes. For the other cases the target is a file, the
    // call fails, and that does not matter.
    RemoveDirectoryA(target.c_str());
  }
}

TEST_F(PlacementTest, ANewArchiveThatDoesNotUnpackLeavesTheOldModuleWorking) {
  test::AddCarriedImages(ctx);
  // The archiver has to be in place, or unpacking would fail for want of it and not because of the
  // damaged archive.
  ASSERT_TRUE(DeployArchiver(ctx));
  // An earlier release unpacked plugins\tools\ and marked it.
  WriteWholeFile(Inst("plugins\\tools.7z"), "release 1 archive");
  ASSERT_TRUE(EnsureFolderFor(Inst("plugins\\tools\\tool.ini")));
  ASSERT_TRUE(WriteWholeFile(Inst("plugins\\tools\\tool.ini"), "release 1"));
  // The marker is empty; its presence is what says that the module was unpacked.
  WriteWholeFile(Inst("plugins\\tools\\zip.txt"), "");
  // The next release's archive is damaged.
  Add("tools", "plugins\\tools.7z", "not a 7z archive", "\"zip\":\"plugins\\\\\"");
  ASSERT_TRUE(Read());
  ASSERT_EQ(installQueue.size(), 1u);
  EXPECT_FALSE(PlaceEntry(ctx, installQueue[0]));
  // The failed archive must not cost the installed module anything: its files and its marker both
  // outlast the attempt.
  EXPECT_EQ(ReadWholeFile(Inst("plugins\\tools\\tool.ini")), "release 1");
  EXPECT_TRUE(PathExists(Inst("plugins\\tools\\zip.txt")));
  // The next run finds the archive missing and tries again.
  EXPECT_FALSE(PathExists(Inst("plugins\\tools.7z")));
  ASSERT_TRUE(Read());
  // The marker from release 1 is still there, so the missing archive alone is enough to queue the
  // entry again.
  EXPECT_EQ(installQueue.size(), 1u);
}

TEST_F(PlacementTest, EmptyOrBrokenManifestIsRefused) {
  EXPECT_FALSE(ReadManifest(ctx, "", installQueue, webQueue));
  // Cut off after the colon: a manifest that ends early is refused as a whole, as empty text is.
  EXPECT_FALSE(ReadManifest(ctx, "{\"a\":", installQueue, webQueue));
}

}  // namespace
}  // namespace zir
