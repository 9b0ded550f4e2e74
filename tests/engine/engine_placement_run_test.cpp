// The install pass with its workers: every entry placed once, the programs
// before anything else, the folders made once per run, and a pass that
// stops when told to; and the feed that places entries as their files are
// reported complete.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <set>

#include "digest_service.h"
#include "engine/install/install_context.h"
#include "engine/placement/file_placement.h"
#include "engine/placement/placement_feed.h"
#include "engine/placement/placement_run.h"
#include "engine_test_support.h"
#include "files.h"
#include "handles.h"
#include "text.h"

namespace zir {
namespace {

using test::ScratchFolder;

using test::Digests;

class PlacementRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = test::TestContext(scratch / "own\\", scratch / "tavrin\\");
    ctx.exeFileName = "setup-copy.exe";
    EnsureFolderFor(ctx.tempFolder);
  }
  // A package of `n` entries: every seventh a program, the rest plain files
  // spread over a few nested folders.
  void Package(int n) {
    std::string manifest = "{";
    for (int i = 0; i < n; ++i) {
      const std::string ext = i % 7 == 3 ? ".exe" : ".txt";
      const std::string body = "entry " + std::to_string(i);
      const std::string md5 = LowerAscii(Digests().Md5OfBytes(body));
      ASSERT_TRUE(WriteWholeFile(ctx.tempFolder + md5 + ext, body));
      const std::string path = "m" + std::to_string(i % 3) + "\\\\p" + std::to_string(i % 5) + "\\\\f" +
                               std::to_string(i) + ext;
      manifest += std::string(i ? "," : "") + "\"e" + std::to_string(i) + "\":{\"md5\":\"" + md5 +
                  "\",\"path\":\"" + path + "\",\"ex\":\"" + ext + "\",\"type\":\"f\"}";
    }
    std::vector<FileEntry> web;
    ASSERT_TRUE(ReadManifest(ctx, manifest + "}", queue, web));
    ASSERT_TRUE(OrderExecutablesFirst(queue, nullptr));
  }

  ScratchFolder scratch{"placerun"};
  InstallContext ctx;
  std::vector<FileEntry> queue;
};

TEST_F(PlacementRunTest, EveryEntryOnceProgramsFirstFoldersOnce) {
  for (int32_t jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    RemoveFolderTree(ctx.installFolder + "m0");
    RemoveFolderTree(ctx.installFolder + "m1");
    RemoveFolderTree(ctx.installFolder + "m2");
    // Extracted anew for each pass, as every run does: placing moves the
    // files that nothing else uses out of the extracted package.
    Package(60);
    KnownFolders folders;
    ctx.knownFolders = &folders;
    std::vector<std::string> order;
    std::set<std::string> seen;
    ASSERT_TRUE(PlaceQueue(ctx, queue, jobs, [&](const FileEntry& e, const Result& r) {
      EXPECT_TRUE(r) << r.Describe();
      order.push_back(e.extension);
      EXPECT_TRUE(seen.insert(e.name).second) << e.name << " placed twice";
      return true;
    }));
    EXPECT_EQ(seen.size(), queue.size());
    // The programs are all placed before the first other entry.
    const auto firstOther = std::find(order.begin(), order.end(), ".txt");
    EXPECT_EQ(std::count(firstOther, order.end(), ".exe"), 0);
    for (const FileEntry& e : queue) EXPECT_EQ(LowerAscii(Digests().Md5OfFile(e.target)), e.md5) << e.name;
    // Three top folders and their fifteen sub-folders: each asked about once
    // (a sub-folder made before its parent asks twice: it failed first).
    EXPECT_GE(folders.LookUps(), 18u);
    EXPECT_LE(folders.LookUps(), 18u + 3u);
    ctx.knownFolders = nullptr;
  }
}

// A folder made once is not asked about again; once forgotten, it is, and
// one removed meanwhile is made anew.
TEST_F(PlacementRunTest, ForgottenFoldersAreMadeAgain) {
  KnownFolders folders;
  const std::string folder = ctx.installFolder + "made\\";
  ASSERT_TRUE(folders.EnsureFor(folder + "a.txt"));
  ASSERT_TRUE(RemoveDirectoryA(folder.c_str()));
  const size_t asked = folders.LookUps();
  EXPECT_TRUE(folders.EnsureFor(folder + "b.txt"));
  EXPECT_EQ(folders.LookUps(), asked);
  EXPECT_FALSE(FolderExists(folder));
  folders.Forget();
  EXPECT_TRUE(folders.EnsureFor(folder + "b.txt"));
  EXPECT_TRUE(FolderExists(folder));
}

TEST_F(PlacementRunTest, APassThatIsToldToStopStops) {
  Package(40);
  for (int32_t jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    size_t placed = 0;
    EXPECT_FALSE(PlaceQueue(ctx, queue, jobs, [&](const FileEntry&, const Result&) { return ++placed < 5; }));
    EXPECT_EQ(placed, 5u);  // reports stop at once; a worker mid-copy finishes unseen
  }
}

// The feed places an entry only once its file is reported, every entry that
// shares the file with it, and -- when programs may be running -- none
// before every program of the queue. The sources are reported in the
// queue's reverse order: programs last.
TEST_F(PlacementRunTest, TheFeedPlacesWhatIsReportedProgramsFirstWhenAsked) {
  for (const bool programsFirst : {false, true}) {
    SCOPED_TRACE(programsFirst);
    RemoveFolderTree(ctx.installFolder + "m0");
    RemoveFolderTree(ctx.installFolder + "m1");
    RemoveFolderTree(ctx.installFolder + "m2");
    Package(15);
    // A second entry of the first file's content: both wait for that file.
    FileEntry twin = queue.back();
    twin.name += "twin";
    twin.target += ".twin";
    queue.push_back(twin);
    for (FileEntry& e : queue) e.onlyUse = false;
    UniqueHandle allPlaced(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::vector<std::string> order;
    PlacementFeed feed(ctx, queue, programsFirst, [&](const FileEntry& e, const Result& r) {
      EXPECT_TRUE(r) << r.Describe();
      order.push_back(e.name);
      if (order.size() == queue.size()) SetEvent(allPlaced.get());
      return true;
    });
    std::vector<std::string> reported;
    for (auto e = queue.rbegin(); e != queue.rend(); ++e) {
      if (std::find(reported.begin(), reported.end(), e->source) != reported.end()) continue;
      reported.push_back(e->source);
      feed.Completed(e->source);
    }
    ASSERT_EQ(WaitForSingleObject(allPlaced.get(), 60000), WAIT_OBJECT_0) << order.size() << " placed";
    EXPECT_TRUE(feed.Stop());
    for (const FileEntry& e : queue) EXPECT_EQ(LowerAscii(Digests().Md5OfFile(e.target)), e.md5) << e.name;
    const auto isProgram = [&](const std::string& name) {
      return std::find_if(queue.begin(), queue.end(), [&](const FileEntry& e) {
               return e.name == name && e.extension == ".exe";
             }) != queue.end();
    };
    const auto firstOther = std::find_if_not(order.begin(), order.end(), isProgram);
    if (programsFirst) {
      EXPECT_EQ(std::count_if(firstOther, order.end(), isProgram), 0);
    } else {
      // Reported last, placed last: nothing waited for them.
      EXPECT_TRUE(isProgram(order.back()));
      EXPECT_FALSE(isProgram(order.front()));
    }
  }
}

// Nothing reported, nothing placed; a stopped feed takes no more.
TEST_F(PlacementRunTest, TheFeedTakesNothingUnreportedNorAfterItStopped) {
  Package(4);
  int placed = 0;
  PlacementFeed feed(ctx, queue, false, [&](const FileEntry&, const Result&) { return ++placed > 0; });
  EXPECT_TRUE(feed.Stop());
  feed.Completed(queue.front().source);
  EXPECT_EQ(placed, 0);
  for (bool handled : feed.Handled()) EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace zir
