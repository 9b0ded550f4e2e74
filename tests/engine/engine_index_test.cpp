// The placement index: a file whose size, time and ID still match its row
// is not hashed again; a file changed behind it is, and so is every file
// when the index is missing or damaged.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>

#include "digest_service.h"
#include "engine/install/install_context.h"
#include "engine/placement/file_placement.h"
#include "engine/placement/folder_listing.h"
#include "engine/placement/placement_index.h"
#include "engine_test_support.h"
#include "files.h"
#include "handles.h"
#include "text.h"

namespace zir {
namespace {

using test::ScratchFolder;

using test::Digests;

std::string Md5(const std::string& bytes) { return LowerAscii(Digests().Md5OfBytes(bytes)); }

FILETIME WriteTimeOf(const std::string& path) {
  FILETIME t{};
  UniqueHandle f(CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
  GetFileTime(f.get(), nullptr, nullptr, &t);
  return t;
}

// Puts the last-write time back by hand, as a tool that preserves times would.
void SetWriteTime(const std::string& path, const FILETIME& t) {
  UniqueHandle f(CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(f.valid());
  ASSERT_TRUE(SetFileTime(f.get(), nullptr, nullptr, &t));
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch / "tavrin\\";
    EnsureFolderFor(root + "sub\\");
    for (const auto& [name, content] : files) ASSERT_TRUE(WriteWholeFile(root + name, content));
  }
  // A first run hashes every file and saves the index.
  void FirstRun() {
    PlacementIndex first(&Digests(), root);
    EXPECT_FALSE(first.Load(IndexPath()));
    for (const auto& [name, content] : files) EXPECT_EQ(first.Md5Of(root + name), Md5(content)) << name;
    EXPECT_EQ(first.Hashed(), files.size());
    ASSERT_TRUE(first.Save(IndexPath()));
  }
  std::string IndexPath() const { return root + kPlacementIndexFile; }

  ScratchFolder scratch{"index"};
  std::string root;
  const std::vector<std::pair<std::string, std::string>> files{
      {"a.dll", "library one"}, {"sub\\b.txt", "text two"}, {"sub\\c.dat", "data three"}};
};

TEST_F(IndexTest, UnchangedFilesAreNotHashedAgain) {
  FirstRun();
  PlacementIndex second(&Digests(), root);
  ASSERT_TRUE(second.Load(IndexPath()));
  EXPECT_EQ(second.KnownRows(), files.size());
  for (const auto& [name, content] : files) EXPECT_EQ(second.Md5Of(root + name), Md5(content)) << name;
  EXPECT_EQ(second.Hashed(), 0u);
  // The rows carry over to the next index, unchanged.
  ASSERT_TRUE(second.Save(IndexPath()));
  PlacementIndex third(&Digests(), root);
  ASSERT_TRUE(third.Load(IndexPath()));
  EXPECT_EQ(third.KnownRows(), files.size());
}

// One listing per folder answers what a look at each file would: the same
// facts (the index's rows match either way), folders, any letter case, and
// a path below a folder its parent does not show, without listing it.
TEST_F(IndexTest, AFolderListingAnswersAsEachFileWould) {
  FirstRun();
  FolderListings listings;
  PlacementIndex second(&Digests(), root);
  ASSERT_TRUE(second.Load(IndexPath()));
  for (const auto& [name, content] : files) {
    FileFacts listed, read;
    ASSERT_EQ(listings.Look(root + name, &listed), FolderListings::Kind::kFile) << name;
    ASSERT_TRUE(ReadFileFacts(root + name, read)) << name;
    EXPECT_TRUE(listed == read) << name;
    EXPECT_EQ(second.Md5Of(root + name, &listed), Md5(content)) << name;
  }
  EXPECT_EQ(second.Hashed(), 0u);
  EXPECT_EQ(listings.Look(root + "SUB\\B.TXT"), FolderListings::Kind::kFile);
  EXPECT_EQ(listings.Look(root + "sub"), FolderListings::Kind::kFolder);
  EXPECT_EQ(listings.Look(root + "sub\\"), FolderListings::Kind::kFolder);
  EXPECT_EQ(listings.Look(root + "sub\\none.txt"), FolderListings::Kind::kMissing);
  const size_t listed = listings.Listed();
  EXPECT_EQ(listings.Look(root + "gone\\deeper\\x.txt"), FolderListings::Kind::kMissing);
  EXPECT_EQ(listings.Listed(), listed);
}

// A listing answers from what it read; once forgotten, a look reads the
// folder again and sees what changed since.
TEST_F(IndexTest, AForgottenListingIsReadAgain) {
  FolderListings listings;
  EXPECT_EQ(listings.Look(root + "sub\\late.txt"), FolderListings::Kind::kMissing);
  ASSERT_TRUE(WriteWholeFile(root + "sub\\late.txt", "late"));
  EXPECT_EQ(listings.Look(root + "sub\\late.txt"), FolderListings::Kind::kMissing);
  const size_t listed = listings.Listed();
  listings.Forget();
  EXPECT_EQ(listings.Look(root + "sub\\late.txt"), FolderListings::Kind::kFile);
  EXPECT_GT(listings.Listed(), listed);
}

TEST_F(IndexTest, FilesChangedBehindTheIndexAreHashed) {
  FirstRun();
  // Changed in place, its time reset by hand: the size gives it away.
  const std::string grown = root + "a.dll";
  const FILETIME grownTime = WriteTimeOf(grown);
  ASSERT_TRUE(WriteWholeFile(grown, "library one, patched"));
  SetWriteTime(grown, grownTime);
  // Replaced by another file of the same size and time: a new file ID.
  const std::string replaced = root + "sub\\b.txt";
  const FILETIME replacedTime = WriteTimeOf(replaced);
  ASSERT_TRUE(WriteWholeFile(root + "sub\\b.new", "TEXT TWO"));
  SetWriteTime(root + "sub\\b.new", replacedTime);
  ASSERT_TRUE(MoveFileExA((root + "sub\\b.new").c_str(), replaced.c_str(), MOVEFILE_REPLACE_EXISTING));
  FileFacts facts;
  ASSERT_TRUE(ReadFileFacts(replaced, facts));

  PlacementIndex second(&Digests(), root);
  ASSERT_TRUE(second.Load(IndexPath()));
  EXPECT_EQ(second.Md5Of(grown), Md5("library one, patched"));
  EXPECT_EQ(second.Md5Of(replaced), Md5("TEXT TWO"));
  EXPECT_EQ(second.Md5Of(root + "sub\\c.dat"), Md5("data three"));
  EXPECT_EQ(second.Hashed(), 2u);
}

TEST_F(IndexTest, AMissingOrDamagedIndexMeansHashingEverything) {
  FirstRun();
  const std::string good = ReadWholeFile(IndexPath());
  ASSERT_FALSE(good.empty());
  std::string flipped = good;
  flipped[good.find('\t') + 1] ^= 1;  // a size digit
  const std::string badRowBody = "zir placed files 1\nnot\ta\trow\n";
  const std::string sealedBadRow = badRowBody + "end\t" + Md5(badRowBody) + "\n";
  struct Case {
    const char* name;
    std::string text;  // empty: no index file
  } cases[] = {
      {"missing", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"without its last line break", good.substr(0, good.size() - 1)},
      {"one byte changed", flipped},
      {"another version", "zir placed files 2" + good.substr(good.find('\n'))},
      {"not an index", "hello\n"},
      {"sealed, with a row that does not read", sealedBadRow},
  };
  for (const Case& c : cases) {
    DeleteFileA(IndexPath().c_str());
    if (!c.text.empty()) ASSERT_TRUE(WriteWholeFile(IndexPath(), c.text));
    PlacementIndex index(&Digests(), root);
    EXPECT_FALSE(index.Load(IndexPath())) << c.name;
    EXPECT_EQ(index.KnownRows(), 0u) << c.name;
    for (const auto& [name, content] : files) EXPECT_EQ(index.Md5Of(root + name), Md5(content)) << c.name;
    EXPECT_EQ(index.Hashed(), files.size()) << c.name;
  }
}

// A file this run wrote gets its row from what was written; files outside
// the installation get none.
TEST_F(IndexTest, PlacedFilesGetTheirRows) {
  const std::string placed = root + "sub\\placed.bin";
  ASSERT_TRUE(WriteWholeFile(placed, "placed content"));
  const std::string outside = scratch / "elsewhere.txt";
  ASSERT_TRUE(WriteWholeFile(outside, "outside"));
  PlacementIndex first(&Digests(), root);
  first.Placed(placed, Md5("placed content"));
  first.Placed(outside, Md5("outside"));
  EXPECT_EQ(first.Md5Of(outside), Md5("outside"));
  ASSERT_TRUE(first.Save(IndexPath()));
  PlacementIndex second(&Digests(), root);
  ASSERT_TRUE(second.Load(IndexPath()));
  EXPECT_EQ(second.KnownRows(), 1u);
  EXPECT_EQ(second.Md5Of(placed), Md5("placed content"));
  EXPECT_EQ(second.Hashed(), 0u);
}

// A file moved into place keeps the facts it was moved with: its Placed
// reads nothing again, a Placed of other content does.
TEST_F(IndexTest, AMovedFileIsNotReadAgainWhenPlaced) {
  const std::string moved = root + "sub\\moved.bin";
  for (const bool sameContent : {true, false}) {
    ASSERT_TRUE(WriteWholeFile(moved, "moved"));
    FileFacts facts;
    ASSERT_TRUE(ReadFileFacts(moved, facts));
    PlacementIndex first(&Digests(), root);
    first.Moved(moved, Md5("moved"), facts);
    ASSERT_TRUE(WriteWholeFile(moved, "moved, then changed"));
    first.Placed(moved, Md5(sameContent ? "moved" : "moved, then changed"));
    ASSERT_TRUE(first.Save(IndexPath()));
    PlacementIndex second(&Digests(), root);
    ASSERT_TRUE(second.Load(IndexPath()));
    // The row from the move no longer matches the file: it is hashed. A row
    // read anew at the Placed matches it and vouches without a read.
    EXPECT_EQ(second.Md5Of(moved), Md5("moved, then changed")) << sameContent;
    EXPECT_EQ(second.Hashed(), sameContent ? 1u : 0u) << sameContent;
  }
}

// A file moved into place through a handle kept open (MoveFileHeld) has its
// facts read through that handle: they are the ones a later run reads by
// path, so its row vouches for it then.
TEST_F(IndexTest, FactsReadThroughAMovingHandleVouchForTheFileLater) {
  const std::string extracted = scratch / "extracted.bin";
  const std::string placed = root + "sub\\held.bin";
  ASSERT_TRUE(WriteWholeFile(extracted, "held content"));
  UniqueHandle held;
  ASSERT_TRUE(MoveFileHeld(extracted, placed, held));
  EXPECT_FALSE(PathExists(extracted));
  FileFacts throughHandle, byPath;
  ASSERT_TRUE(ReadOpenFileFacts(held.get(), placed, throughHandle));
  ASSERT_TRUE(FlushFileBuffers(held.get())) << "the kept handle may write";
  held.reset();
  ASSERT_TRUE(ReadFileFacts(placed, byPath));
  EXPECT_TRUE(throughHandle == byPath);
  EXPECT_EQ(throughHandle.size, std::string("held content").size());
  PlacementIndex first(&Digests(), root);
  first.Moved(placed, Md5("held content"), throughHandle);
  first.Placed(placed, Md5("held content"));
  ASSERT_TRUE(first.Save(IndexPath()));
  PlacementIndex second(&Digests(), root);
  ASSERT_TRUE(second.Load(IndexPath()));
  EXPECT_EQ(second.Md5Of(placed), Md5("held content"));
  EXPECT_EQ(second.Hashed(), 0u);
}

// The install decisions go through the index: an unchanged installed file is
// left alone without being read, one changed behind the index is replaced.
TEST_F(IndexTest, InstallDecisionsUseTheIndex) {
  FirstRun();
  InstallContext ctx = test::TestContext(scratch / "own\\", root);
  const std::string manifest = "{\"a\":{\"md5\":\"" + Md5("library one") +
                               "\",\"path\":\"a.dll\",\"ex\":\".dll\",\"type\":\"f\"},"
                               "\"b\":{\"md5\":\"" + Md5("text two") +
                               "\",\"path\":\"sub\\\\b.txt\",\"ex\":\".txt\",\"type\":\"f\"}}";
  const std::string changed = root + "sub\\b.txt";
  const FILETIME t = WriteTimeOf(changed);
  ASSERT_TRUE(WriteWholeFile(changed, "text two!"));
  SetWriteTime(changed, t);

  PlacementIndex index(&Digests(), root);
  ASSERT_TRUE(index.Load(IndexPath()));
  ctx.placedIndex = &index;
  std::vector<FileEntry> installQueue, webQueue;
  ASSERT_TRUE(ReadManifest(ctx, manifest, installQueue, webQueue));
  ASSERT_EQ(installQueue.size(), 1u);
  EXPECT_EQ(installQueue[0].name, "b");
  EXPECT_EQ(installQueue[0].state, "m");
  EXPECT_EQ(index.Hashed(), 1u);
}

// A repair (or a damaged index) hashes every installed file: each target is
// opened once, which also tells a missing one, and no folder is listed for
// it. What it hashed vouches for the files in the next run's listings.
TEST_F(IndexTest, WhenNothingVouchesEachTargetIsOpenedOnce) {
  FirstRun();
  InstallContext ctx = test::TestContext(scratch / "own\\", root);
  const auto entry = [](const char* name, const std::string& content, const char* path) {
    return "\"" + std::string(name) + "\":{\"md5\":\"" + Md5(content) + "\",\"path\":\"" + path +
           "\",\"ex\":\".txt\",\"type\":\"f\"}";
  };
  // Unchanged, rotted behind the index, missing, in a missing folder.
  const std::string manifest = "{" + entry("a", "library one", "a.dll") + "," +
                               entry("b", "text two", "sub\\\\b.txt") + "," +
                               entry("n", "new", "sub\\\\new.txt") + "," +
                               entry("g", "gone", "gone\\\\x.txt") + "}";
  const std::string rotted = root + "sub\\b.txt";
  const FILETIME t = WriteTimeOf(rotted);
  ASSERT_TRUE(WriteWholeFile(rotted, "text two!"));
  SetWriteTime(rotted, t);

  PlacementIndex repair(&Digests(), root);
  repair.HashEverything();
  FolderListings listings;
  ctx.placedIndex = &repair;
  ctx.listings = &listings;
  std::vector<FileEntry> installQueue, webQueue;
  ASSERT_TRUE(ReadManifest(ctx, manifest, installQueue, webQueue));
  std::map<std::string, std::string> states;
  for (const FileEntry& e : installQueue) states[e.name] = e.state;
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"b", "m"}, {"g", "a"}, {"n", "a"}}));
  EXPECT_EQ(repair.Hashed(), 2u);
  EXPECT_EQ(listings.Listed(), 0u);
  ASSERT_TRUE(repair.Save(IndexPath()));

  PlacementIndex next(&Digests(), root);
  ASSERT_TRUE(next.Load(IndexPath()));
  FolderListings fresh;
  ctx.placedIndex = &next;
  ctx.listings = &fresh;
  ASSERT_TRUE(ReadManifest(ctx, manifest, installQueue, webQueue));
  EXPECT_EQ(next.Hashed(), 0u) << "the rows the repair wrote vouch for what it read";
  ASSERT_EQ(installQueue.size(), 3u);
}

}  // namespace
}  // namespace zir
