// The store's patches: made for a file an earlier release held with other
// content when one pays, named by the index, written once, pruned with the
// releases that name them, and checked by verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "engine/store/patch_decoder.h"
#include "formats/file_index.h"
#include "file_store.h"
#include "package_builder.h"
#include "patch_store.h"
#include "publish_digest.h"
#include "publish_fixture.h"
#include "server_check.h"

namespace fs = std::filesystem;

namespace zir::publish {
namespace {

// A "program": bytes no encoder shrinks on their own, so only a patch
// against the previous build saves anything.
std::string Program(size_t size, unsigned seed) {
  // std::mt19937 gives the same sequence for the same seed everywhere, so a size and a seed name
  // one fixed program. The cast keeps the low eight bits of each draw.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The same program rebuilt: a few bytes changed here and there, a little
// code added in the middle.
std::string Rebuilt(std::string program, unsigned build) {
  // For 300000 bytes and build 2 this overwrites the bytes at 1002, 10002, 19002 and so on, 34 in
  // all. It runs before the insert, so the positions count in the old layout. The inserted text is
  // then 16 bytes long and shifts the whole second half, which a patch has to follow as a move.
  for (size_t at = 1000 + build; at < program.size(); at += 9000) program[at] = static_cast<char>(build);
  program.insert(program.size() / 2, "added by build " + std::to_string(build));
  return program;
}

// Each test edits work/src and publishes it again into the same work/out, so the releases pile up
// in one channel and later ones find earlier ones to patch from.
class Patches : public PublishFolder {
 protected:
  void SetUp() override {
    PublishFolder::SetUp();
    Write(work / "src/readme.txt", "unchanged in every release");
  }
  // Publishes the source folder as it stands now. `time` is a small release number: "2" becomes
  // the stamp 1766000000002, so higher numbers are later releases. A failed build is recorded with
  // EXPECT, since ASSERT cannot be used in a function that returns a value, and the test goes on.
  BuildReport Publish(const std::string& time, int fromReleases = kDefaultPatchFromReleases) {
    BuildOptions o;
    o.sourceFolder = (work / "src").string();
    o.outFolder = (work / "out").string();
    o.time = TestStamp(std::stoi(time));
    o.volumeSize = "1m";
    o.patchFromReleases = fromReleases;
    BuildReport report;
    std::string error;
    EXPECT_TRUE(BuildServerTree(o, &report, &error)) << error;
    return report;
  }
  fs::path Channel() const { return work / "out/r"; }
  // Finds the entry by content, not by path: it hashes the file now in work/src and looks for that
  // digest in the release's index. Call it while the source still holds what that release
  // published, because after the next Write the digest belongs to other content and the lookup
  // fails.
  IndexedFile EntryOf(const std::string& time, const std::string& sourceRelative) {
    FileIndex index;
    const Result read = ParseFileIndex(Read(Channel() / (TestStamp(std::stoi(time)) + ".files")), index);
    EXPECT_TRUE(read.ok()) << read.Describe();
    const std::string sha = Sha256HexOfFile((work / "src" / sourceRelative).string());
    for (const auto& [member, file] : index.files)
      if (file.content.sha256 == sha) return file;
    ADD_FAILURE() << sourceRelative << " is not in release " << time;
    return {};
  }
  // The error_code form of the iterator yields no entries when the patches folder does not exist,
  // so the list is then empty instead of an exception. Names that ParsePatchName rejects are left
  // out, and sorting is needed because directory order is unspecified.
  std::vector<std::string> PatchFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Channel() / "patches", ec))
      if (ParsePatchName(entry.path().filename().string(), nullptr, nullptr))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // An empty string means that verify found nothing. Comparing with "" makes a failing test print
  // every problem.
  std::string Problems() const {
    std::string all;
    for (const std::string& p : CheckServerTree((work / "out").string()).problems) all += p + "\n";
    return all;
  }
};

TEST_F(Patches, ARebuiltProgramGetsAPatchThatGivesItsNewContent) {
  const std::string first = Program(300000, 1);
  Write(work / "src/app.exe", first);
  Write(work / "src/data.bin", Program(40000, 2));
  Publish("1");
  EXPECT_TRUE(PatchFiles().empty());  // nothing to patch from
  const std::string second = Rebuilt(first, 2);
  Write(work / "src/app.exe", second);
  Write(work / "src/data.bin", Program(40000, 3));  // all new: a patch would not pay
  const BuildReport report = Publish("2");

  const IndexedFile app = EntryOf("2", "app.exe");
  ASSERT_EQ(app.patches.size(), 1u);
  const StorePatch& patch = app.patches[0];
  EXPECT_EQ(patch.from, Sha256HexOfBytes(first));
  EXPECT_EQ(patch.fromSize, first.size());
  // The patch is measured against the encoded size of the object, not the size of the file, so a
  // file that compresses well would need a smaller patch to pay.
  EXPECT_LT(static_cast<double>(patch.size), kPatchShareOfObject * static_cast<double>(app.content.encodedSize));
  EXPECT_TRUE(EntryOf("2", "data.bin").patches.empty());
  EXPECT_TRUE(EntryOf("2", "readme.txt").patches.empty());
  EXPECT_EQ(report.patches, 1);
  EXPECT_EQ(report.patchesWritten, 1);

  EXPECT_EQ(patch.name, PatchName(patch.from, app.content.sha256));
  const std::string bytes = Read(Channel() / "patches" / patch.name);
  // From here the file on disk is held against its index entry, first by size and digest, then by
  // applying it to the old bytes and comparing the result with the new ones.
  EXPECT_EQ(bytes.size(), patch.size);
  EXPECT_EQ(Sha256HexOfBytes(bytes), patch.sha256);
  std::string applied;
  ASSERT_TRUE(ApplyPatch(bytes, first, second.size(), applied).ok());
  EXPECT_TRUE(applied == second);
  EXPECT_EQ(CheckServerTree((work / "out").string()).patches, 1);
  EXPECT_EQ(Problems(), "");
}

TEST_F(Patches, PatchesComeFromTheLastReleasesAndAreWrittenOnce) {
  // builds[i] is published as release i + 1, so release 5 holds builds[4]. Each build is made from
  // the one before it.
  std::vector<std::string> builds{Program(200000, 7)};
  for (unsigned b = 1; b <= 4; ++b) builds.push_back(Rebuilt(builds.back(), b));
  for (size_t r = 0; r < builds.size(); ++r) {
    Write(work / "src/app.exe", builds[r]);
    Publish(std::to_string(r + 1));
  }
  // EntryOf hashes the current source, so this works for the release just published, or for an
  // earlier one with the same app.exe.
  auto fromOf = [&](const std::string& time) {
    std::vector<std::string> from;
    for (const StorePatch& p : EntryOf(time, "app.exe").patches) from.push_back(p.from);
    std::sort(from.begin(), from.end());
    return from;
  };
  std::vector<std::string> expected{Sha256HexOfBytes(builds[1]), Sha256HexOfBytes(builds[2]),
                                    Sha256HexOfBytes(builds[3])};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fromOf("5"), expected);  // releases 2, 3 and 4, not 1

  // Release 6 holds what 5 does: its patches from 3 and 4 are 5's, not
  // made again.
  const std::string kept = PatchName(Sha256HexOfBytes(builds[2]), Sha256HexOfBytes(builds[4]));
  const std::string before = Read(Channel() / "patches" / kept);
  // Looking back three releases from 6 gives 5, 4 and 3. Release 5 has the same app.exe and needs
  // no patch, which leaves the two from builds[3] and builds[2].
  const BuildReport again = Publish("6");
  EXPECT_EQ(again.patches, 2);
  EXPECT_EQ(again.patchesWritten, 0);
  EXPECT_EQ(Read(Channel() / "patches" / kept), before);

  Write(work / "src/app.exe", Rebuilt(builds[4], 5));
  // Looking back over zero releases turns patches off for this release, though earlier builds are
  // there.
  Publish("7", 0);
  EXPECT_TRUE(EntryOf("7", "app.exe").patches.empty());
  Write(work / "src/app.exe", Rebuilt(builds[4], 6));
  // Looking back one release reaches release 7 alone. Rebuilt gives the same bytes for the same
  // arguments, so the expected digest can be computed again from builds[4].
  Publish("8", 1);
  EXPECT_EQ(fromOf("8"), std::vector<std::string>{Sha256HexOfBytes(Rebuilt(builds[4], 5))});
  EXPECT_EQ(Problems(), "");
}

TEST_F(Patches, PruneTakesThePatchesNoKeptReleaseNames) {
  std::vector<std::string> builds{Program(200000, 9)};
  for (unsigned b = 1; b <= 2; ++b) builds.push_back(Rebuilt(builds.back(), b));
  for (size_t r = 0; r < builds.size(); ++r) {
    Write(work / "src/app.exe", builds[r]);
    Publish(std::to_string(r + 1));
  }
  // 2 names 1→2; 3 names 1→3 and 2→3.
  ASSERT_EQ(PatchFiles().size(), 3u);
  // This name does not parse as a patch name, so PatchFiles never counts it and its removal is
  // checked separately below.
  Write(Channel() / "patches/.tmp-left-by-a-killed-build", "x");
  PruneReport report;
  std::string error;
  // One release is kept, the newest. Its patches both lead to builds[2], so the patch from
  // builds[0] to builds[1] is the single one removed.
  ASSERT_TRUE(PruneChannel((work / "out").string(), "r", 1, false, &report, &error)) << error;
  const std::string to = Sha256HexOfBytes(builds[2]);
  std::vector<std::string> kept{PatchName(Sha256HexOfBytes(builds[0]), to), PatchName(Sha256HexOfBytes(builds[1]), to)};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(PatchFiles(), kept);
  EXPECT_EQ(report.patchesRemoved, 1);
  EXPECT_FALSE(fs::exists(Channel() / "patches/.tmp-left-by-a-killed-build"));
  // The objects both start from went with releases 1 and 2; the patches
  // stay for the installations that hold those contents, and verify checks
  // them without applying them.
  const CheckReport check = CheckServerTree((work / "out").string());
  EXPECT_EQ(check.patches, 0);
  EXPECT_EQ(check.patchesUnapplied, 2);
  EXPECT_EQ(Problems(), "");
}

TEST_F(Patches, VerifyFindsADamagedPatch) {
  const std::string first = Program(200000, 4);
  Write(work / "src/app.exe", first);
  Publish("1");
  Write(work / "src/app.exe", Rebuilt(first, 1));
  Publish("2");
  const IndexedFile app = EntryOf("2", "app.exe");
  ASSERT_EQ(app.patches.size(), 1u);
  const fs::path patch = Channel() / "patches" / app.patches[0].name;
  // Every case starts from this copy, so damage done by one does not carry over to the next.
  const fs::path pristine = work / "pristine";
  fs::copy(work / "out", pristine, fs::copy_options::recursive);
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string problem;
  } cases[] = {
      {"a byte of the patch", [&] {
         std::string bytes = Read(patch);
         // XOR with a nonzero value is sure to change the byte, and the length stays the same, so
         // the digest is what gives the damage away.
         bytes[bytes.size() / 2] ^= 0x55;
         Write(patch, bytes);
       }, "size or SHA-256 differs"},
      {"the patch removed", [&] { fs::remove(patch); }, "is missing"},
      {"its old object replaced by another content", [&] {
         // The object may be stored encoded or plain, under a different name for each, so
         // whichever exists is overwritten. The patch file itself stays intact here.
         for (bool encoded : {true, false})
           if (fs::exists(Channel() / "files" / ObjectName(app.patches[0].from, encoded)))
             Write(Channel() / "files" / ObjectName(app.patches[0].from, encoded), "other");
       }, "does not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old tree has to go first: fs::copy without an overwrite option fails on files that
    // already exist.
    fs::remove_all(work / "out");
    fs::copy(pristine, work / "out", fs::copy_options::recursive);
    c.damage();
    const std::string problems = Problems();
    EXPECT_NE(problems.find("patch " + patch.filename().string()), std::string::npos) << problems;
    EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
  }
}

}  // namespace
}  // namespace zir::publish
