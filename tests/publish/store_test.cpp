// The per-file store: the file index and the list key that names it, the
// objects' write-once rule, prune, and verify against a damaged store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "file_store.h"
#include "formats/file_index.h"
#include "json_value.h"
#include "package_builder.h"
#include "publish_digest.h"
#include "publish_fixture.h"
#include "server_check.h"
#include "text.h"

namespace fs = std::filesystem;

namespace zir::publish {
namespace {

// Bytes no encoder can shrink, the same on every run.
std::string Noise(size_t size, unsigned seed) {
  // The standard fixes the output of mt19937 for a given seed, so the bytes and every digest made
  // from them are the same with any standard library. The cast keeps the low 8 bits of each 32-bit
  // number.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The word makes the content, and so the digest, distinct, while the repeating lines make it
// compress well. Text(4000, "readme") is 66890 bytes: 4000 lines of 13 fixed characters plus 14890
// digits.
std::string Text(size_t lines, const std::string& word) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += word + " line " + std::to_string(i) + "\n";
  return text;
}

// The xz stream with its first block declaring the next dictionary past
// the one it was written with (the LZMA2 property byte one higher, the
// block header's CRC32 made right): it still decodes.
std::string WithLargerDictionary(std::string xz) {
  // Offsets in the xz container: a 12-byte stream header, then the block header with its size,
  // flags, filter id and property size in one byte each. The dictionary property is therefore byte
  // 16, and after three padding bytes the CRC32 starts at byte 20. This holds only for a block
  // whose single filter is LZMA2 and which declares no optional sizes.
  constexpr size_t kBlockHeader = 12, kPropertyAt = kBlockHeader + 4, kHeaderCrcAt = kBlockHeader + 8;
  // Each step of the property is the next allowed dictionary size: 18 means 2 MiB, 19 means 3 MiB.
  // A larger dictionary than needed never stops a decoder, so only the declaration changes.
  xz[kPropertyAt] = static_cast<char>(xz[kPropertyAt] + 1);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t k = kBlockHeader; k < kHeaderCrcAt; ++k) {
    crc ^= static_cast<uint8_t>(xz[k]);
    // The reflected CRC32, one bit at a time: 0u - (crc & 1) is all ones when the low bit is set
    // and zero otherwise, so the polynomial is applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc = ~crc;
  // The format stores the CRC32 with its lowest byte first. A wrong value here would make a
  // decoder reject the header before the dictionary size mattered.
  for (int k = 0; k < 4; ++k) xz[kHeaderCrcAt + k] = static_cast<char>(crc >> (8 * k));
  return xz;
}

// A source tree with one file for each way content can be stored, and helpers that publish it and
// read the result back. Tests name releases by short numbers; TestStamp turns these into the
// stamps used in file names, so each helper that takes such a number must convert it the same way.
class Store : public PublishFolder {
 protected:
  void SetUp() override {
    // The base set-up comes first because everything below is written under its work folder.
    PublishFolder::SetUp();
    Write(work / "src/readme.txt", Text(4000, "readme"));  // encodes well
    Write(work / "src/bin/noise.dll", Noise(20000, 1));    // does not
    Write(work / "src/empty.log", "");
    Write(work / "src/a/same.ini", "same");
    Write(work / "src/b/same.ini", "same");                  // one object for both
    Write(work / "src/说明/手册.文本", Text(50, "说明"));   // a GBK stored name
    Write(work / "rules", "folder logs\n");
  }
  BuildOptions Options(const std::string& time) {
    BuildOptions o;
    o.sourceFolder = (work / "src").string();
    o.rulesFile = (work / "rules").string();
    o.outFolder = (work / "out").string();
    o.time = TestStamp(std::stoi(time));
    o.volumeSize = "1m";
    o.level = 5;
    return o;
  }
  // Builds the tree as it stands in src now, so a test changes the sources first and then
  // publishes under a new number. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  BuildReport Publish(const std::string& time, bool files = true) {
    BuildOptions o = Options(time);
    o.files = files;
    BuildReport report;
    std::string error;
    EXPECT_TRUE(BuildServerTree(o, &report, &error)) << error;
    return report;
  }
  // The same "r" is passed to PruneChannel as the channel's name, so the two must change together.
  fs::path Channel() const { return work / "out/r"; }
  fs::path StoreFolder() const { return Channel() / "files"; }
  FileIndex Index(const std::string& time) {
    FileIndex index;
    const Result read = ParseFileIndex(Read(Channel() / (TestStamp(std::stoi(time)) + ".files")), index);  // the installer's reader
    EXPECT_TRUE(read.ok()) << read.Describe();
    return index;
  }
  // Finds the entry by the MD5 of the source file as it is on disk at the time of the call, not by
  // its path. The source must therefore still hold what that release published. Files with equal
  // content give whichever entry comes first. The result points into index, so a caller passing a
  // temporary must copy what it needs within the same statement.
  const IndexedFile& EntryOf(const FileIndex& index, const std::string& sourceRelative) {
    const std::string md5 = Md5HexOfFile((work / "src" / sourceRelative).string());
    auto it = std::find_if(index.files.begin(), index.files.end(),
                           [&](const auto& member) { return !member.second.folder && member.second.md5 == md5; });
    EXPECT_NE(it, index.files.end()) << sourceRelative;
    return it->second;
  }
  // Only names that parse as object names count, which leaves out temporary files and an
  // operator's notes. Sorting is needed because directory iteration has no defined order.
  std::vector<std::string> Objects() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(StoreFolder()))
      if (ParseObjectName(entry.path().filename().string(), nullptr, nullptr))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Problems() const { return CheckServerTree((work / "out").string()).problems; }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  }
  // Replaces text in the release's index and names the new index in the
  // list, as a publisher who rewrote the index would.
  void RewriteIndex(const std::string& time, const std::string& from, const std::string& to) {
    const fs::path indexPath = Channel() / (TestStamp(std::stoi(time)) + ".files");
    std::string index = Read(indexPath);
    // Only the first match is replaced, so the text passed in must be specific enough to hit the
    // intended entry.
    const size_t at = index.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    // Taken before the replacement, since the old size and digest are the keys by which the list's
    // entry is found below.
    const std::string oldSize = std::to_string(index.size()), oldSha = Sha256HexOfBytes(index);
    index.replace(at, from.size(), to);
    Write(indexPath, index);
    std::string list = Read(Channel() / "setup.update");
    // The 8 is the seven characters of "size": plus the comma. Including the comma in the search
    // stops a size of 123 from matching the start of 1234.
    list.replace(list.find("\"size\":" + oldSize + ","), 8 + oldSize.size(), "\"size\":" + std::to_string(index.size()) + ",");
    list.replace(list.find(oldSha), oldSha.size(), Sha256HexOfBytes(index));
    Write(Channel() / "setup.update", list);
  }
};

TEST_F(Store, IndexNamesEveryEntryAndTheListNamesTheIndex) {
  const BuildReport report = Publish("21");
  // Five distinct contents (readme, noise, the empty log, the shared same.ini and the Chinese
  // manual) and the manifest make 6.
  EXPECT_EQ(report.objects, 6);  // the two same.ini share one; the manifest is one
  EXPECT_EQ(report.objectsWritten, 6);

  const std::string indexText = Read(Channel() / (TestStamp(21) + ".files"));
  JsonValue list;
  ASSERT_TRUE(list.Parse(std::string_view(Read(Channel() / "setup.update"))));
  EXPECT_EQ(list.GetText("files.name"), TestStamp(21) + ".files");
  EXPECT_EQ(list.GetInteger("files.size"), static_cast<int64_t>(indexText.size()));
  EXPECT_EQ(list.GetText("files.sha256"), Sha256HexOfBytes(indexText));
  EXPECT_EQ(list.Count("7z"), report.volumes);  // the volumes are listed as before

  // In the manifest's code page: the Chinese extension as GBK bytes.
  EXPECT_NE(indexText.find(Utf8ToLocal(".文本")), std::string::npos);
  EXPECT_EQ(indexText.find(".文本"), std::string::npos);

  // The index is parsed a second time as plain JSON because the h, o and z members of a folder's
  // entry are checked there, not through FileIndex.
  JsonValue raw;
  ASSERT_TRUE(raw.Parse(std::string_view(indexText)));
  const FileIndex index = Index("21");
  EXPECT_EQ(index.time, TestStamp(21));
  // The manifest is an object too (beside the counted contents).
  EXPECT_EQ(index.manifest.encodedSize, fs::file_size(StoreFolder() / index.manifest.name));
  // An object's name starts with the 64 hex digits of the SHA-256 of its decoded content; an
  // encoded object has .xz after them.
  EXPECT_EQ(index.manifest.name.substr(0, 64), index.manifest.sha256);
  EXPECT_EQ(index.files.size(), static_cast<size_t>(report.files + report.folders));
  for (const auto& [id, e] : index.files) {
    SCOPED_TRACE(id);
    if (e.folder) {
      EXPECT_EQ(e.content.size, 0u);
      for (const char* key : {"h", "o", "z"}) EXPECT_EQ(raw.TypeOf("files." + id + "." + key), JsonType::Raw) << key;
      continue;
    }
    EXPECT_EQ(e.storedName.substr(0, 32), e.md5);
    EXPECT_EQ(e.content.encodedSize, fs::file_size(StoreFolder() / e.content.name));
  }

  struct Case {
    const char* file;
    bool encoded;
  } cases[] = {{"readme.txt", true}, {"bin/noise.dll", false}, {"empty.log", false}, {"a/same.ini", false},
               {"说明/手册.文本", true}};
  // The flag is the form the builder must choose. Noise cannot shrink, and for the 4 bytes of
  // same.ini or an empty file the xz container alone is larger than the content, so these are
  // stored as they are.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const StoreObject& e = EntryOf(index, c.file).content;
    const fs::path source = work / "src" / c.file;
    EXPECT_EQ(e.sha256, Sha256HexOfFile(source.string()));
    EXPECT_EQ(e.size, fs::file_size(source));
    EXPECT_EQ(e.name, ObjectName(e.sha256, c.encoded));
    if (c.encoded) EXPECT_LT(e.encodedSize, e.size / 2);
    if (!c.encoded) EXPECT_EQ(Read(StoreFolder() / e.name), Read(source));
  }
  CheckReport check = CheckServerTree((work / "out").string());
  EXPECT_TRUE(check.problems.empty()) << Joined(check.problems);
  EXPECT_EQ(check.objects, 6);
}

// Publishes three times into one store and checks that objects already there are reused, not
// rewritten.
TEST_F(Store, ObjectsAreWrittenOnceAndShared) {
  Publish("1");
  // The three together catch any rewrite: replacing a file by renaming gives another inode,
  // writing in place moves the modification time, and the bytes show a change of content.
  struct Seen {
    ino_t inode;
    int64_t modified;
    std::string bytes;
  };
  auto snapshot = [&]() {
    std::map<std::string, Seen> seen;
    for (const std::string& name : Objects()) {
      struct stat st {};
      EXPECT_EQ(stat((StoreFolder() / name).c_str(), &st), 0);
      seen[name] = {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                    Read(StoreFolder() / name)};
    }
    return seen;
  };
  const std::map<std::string, Seen> before = snapshot();

  // One file changed, one added: two new objects (and the new manifest's),
  // every earlier one untouched.
  Write(work / "src/readme.txt", Text(4000, "changed"));
  Write(work / "src/new.cfg", "added");
  const BuildReport second = Publish("2");
  EXPECT_EQ(second.objectsWritten, 3);
  // The second release names the changed readme, the added file, the four unchanged contents and
  // its manifest: 7 objects, of which 3 are new.
  EXPECT_EQ(second.objects, 7);
  const std::map<std::string, Seen> after = snapshot();
  // The first release's readme and manifest stay in the store, so it grows from 6 to 9 although
  // the second release names only 7.
  EXPECT_EQ(after.size(), before.size() + 3);
  for (const auto& [name, seen] : before) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.count(name));
    EXPECT_EQ(after.at(name).inode, seen.inode);
    EXPECT_EQ(after.at(name).modified, seen.modified);
    EXPECT_EQ(after.at(name).bytes, seen.bytes);
  }

  // An object already in the store under either form is the one the index
  // names: a content stored as it is does not get an encoded twin.
  const std::string content = Text(3000, "seeded");
  const std::string sha256 = Sha256HexOfBytes(content);
  // Seeded under the bare digest, the name of the unencoded form, though text like this would
  // otherwise be encoded.
  Write(StoreFolder() / sha256, content);
  Write(work / "src/seeded.txt", content);
  EXPECT_EQ(Publish("3").objectsWritten, 1);  // the new manifest only
  EXPECT_EQ(EntryOf(Index("3"), "seeded.txt").content.name, sha256);
  EXPECT_FALSE(fs::exists(StoreFolder() / (sha256 + ".xz")));
  EXPECT_TRUE(Problems().empty()) << Joined(Problems());
}

TEST_F(Store, ContentThatDoesNotMatchItsDigestIsNeverStored) {
  // The file holds one text and the digest passed in is of another, as when a source changes
  // between being hashed and being stored.
  Write(work / "changed.txt", Text(1000, "now"));
  const std::string stale = Sha256HexOfBytes(Text(1000, "before"));
  // Nothing has been published in this test, so the store folder has to be made here.
  fs::create_directories(StoreFolder());
  for (int level : {0, 5}) {
    SCOPED_TRACE(level);
    StoredObject object;
    std::string error;
    // The size passed is the file's real one, so only the digest can give the mismatch away.
    EXPECT_FALSE(PutObject(StoreFolder(), (work / "changed.txt").string(), stale,
                           fs::file_size(work / "changed.txt"), level, &object, &error));
    EXPECT_NE(error.find("changed while"), std::string::npos) << error;
  }
  EXPECT_TRUE(fs::is_empty(StoreFolder()));  // no object, no temporary file left
}

TEST_F(Store, ReleasesAreOrderedByStamp) {
  // Compared as text, "10" would come before "2" and "9" after "20261221"; the expected order is
  // by number.
  for (const char* stamp : {"10", "9", "20261221", "2", "20261220"}) Write(Channel() / (std::string(stamp) + ".files"), "{}");
  Write(Channel() / ".files", "{}");  // no stamp: not a release
  // A volume without an index does not make its stamp a release here.
  Write(Channel() / "10_setup.7z.001", "");
  EXPECT_EQ(ReleaseStamps(Channel()), (std::vector<std::string>{"2", "9", "10", "20261220", "20261221"}));
}

TEST_F(Store, PruneKeepsWhatTheNewestReleasesName) {
  std::map<std::string, std::string> only;  // release -> the object only it names
  std::map<std::string, std::string> manifestOf;  // release -> its manifest's object
  // The release.txt of each round differs, so each release has exactly two objects of its own,
  // this content and its manifest, while the other five contents are shared by all three.
  for (const std::string release : {"1", "2", "10"}) {
    Write(work / "src/release.txt", Text(500, "release " + release));
    Publish(release);
    only[release] = EntryOf(Index(release), "release.txt").content.name;
    manifestOf[release] = Index(release).manifest.name;
  }
  // Five shared contents, three release.txt objects and three manifests make 11; the cases below
  // leave 11, 9 and 7.
  const size_t all = Objects().size();
  Write(StoreFolder() / ".tmp-left-by-a-killed-build", "x");
  Write(StoreFolder() / "README.txt", "the operator's own note");

  struct Case {
    int keep;
    std::vector<std::string> gone, kept;
  } cases[] = {
      {3, {}, {"1", "2", "10"}},
      {2, {"1"}, {"2", "10"}},
      {1, {"1", "2"}, {"10"}},
  };
  // The cases share one store and are not reset, so they must go from the largest keep to the
  // smallest: what one prune removes does not come back for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    PruneReport report;
    std::string error;
    ASSERT_TRUE(PruneChannel((work / "out").string(), "r", c.keep, false, &report, &error)) << error;
    for (const std::string& release : c.gone) EXPECT_FALSE(fs::exists(StoreFolder() / only[release])) << release;
    for (const std::string& release : c.kept) EXPECT_TRUE(fs::exists(StoreFolder() / only[release])) << release;
    // Each release's manifest object goes with it.
    EXPECT_EQ(Objects().size(), all - 2 * c.gone.size());
    for (const std::string& release : c.gone)
      EXPECT_FALSE(fs::exists(StoreFolder() / manifestOf[release])) << release;
    EXPECT_EQ(report.releasesKept.size(), c.kept.size());
    EXPECT_TRUE(Problems().empty()) << Joined(Problems());
  }
  EXPECT_FALSE(fs::exists(StoreFolder() / ".tmp-left-by-a-killed-build"));
  EXPECT_TRUE(fs::exists(StoreFolder() / "README.txt"));
}

// Two rules: the release the list names is kept even when it is not among the newest, and a prune
// that cannot read every index or is given a keep of 0 fails without removing objects.
TEST_F(Store, PruneKeepsTheListedReleaseAndRemovesNothingWhenInDoubt) {
  std::string firstList, firstSig;
  for (const std::string release : {"1", "2"}) {
    Write(work / "src/release.txt", Text(500, "release " + release));
    Publish(release);
    if (release == "1") firstList = Read(Channel() / "setup.update");
  }
  // Back to release 1 as an older publisher did it: its list put back
  // though a newer index is there.
  Write(Channel() / "setup.update", firstList);
  // The source is put back as well, because EntryOf finds the entry by hashing the file on disk.
  Write(work / "src/release.txt", Text(500, "release 1"));
  const std::string first = EntryOf(Index("1"), "release.txt").content.name;
  PruneReport report;
  std::string error;
  // With a keep of 1 the newest release, 2, is kept by count and release 1 because the list names
  // it, so no object is left over.
  ASSERT_TRUE(PruneChannel((work / "out").string(), "r", 1, false, &report, &error)) << error;
  EXPECT_TRUE(fs::exists(StoreFolder() / first));
  EXPECT_EQ(report.objectsRemoved, 0);  // release 2 is the newest
  EXPECT_TRUE(Problems().empty()) << Joined(Problems());

  const size_t count = Objects().size();
  Write(Channel() / (TestStamp(2) + ".files"), "{\"time\":\"2\",\"files\":{");  // damaged
  EXPECT_FALSE(PruneChannel((work / "out").string(), "r", 1, false, &report, &error));
  EXPECT_NE(error.find("nothing removed"), std::string::npos) << error;
  EXPECT_FALSE(PruneChannel((work / "out").string(), "r", 0, false, &report, &error));
  EXPECT_EQ(Objects().size(), count);
}

TEST_F(Store, VerifyFindsADamagedStore) {
  Publish("7");
  const FileIndex index = Index("7");
  const std::string encoded = EntryOf(index, "readme.txt").content.name;
  const std::string stored = EntryOf(index, "bin/noise.dll").content.name;
  const std::string same = EntryOf(index, "a/same.ini").content.name;
  // Kept outside the published folder, so that every case can start again from an undamaged copy.
  const fs::path pristine = work / "pristine";
  fs::copy(work / "out", pristine, fs::copy_options::recursive);
  const std::string readmeSize = std::to_string(fs::file_size(work / "src/readme.txt"));
  const std::string sameMd5 = Md5HexOfFile((work / "src/a/same.ini").string());

  // XOR with a nonzero value always changes the byte and keeps the length, so a size check cannot
  // notice and the content has to be examined. The position must lie inside the object.
  auto flip = [&](const std::string& object, size_t at) {
    std::string bytes = Read(StoreFolder() / object);
    bytes[at] ^= 0x55;
    Write(StoreFolder() / object, bytes);
  };
  struct Case {
    const char* what;
    // A function, not a result, because the damage must be done after the tree has been restored.
    // The lambdas capture the names above by reference.
    std::function<void()> damage;
    std::string problem;
  } cases[] = {
      {"a byte of an encoded object, named by its path", [&] { flip(encoded, 200); }, "readme.txt (entry \""},
      {"a byte of a stored object", [&] { flip(stored, 7); }, "SHA-256 of its content"},
      {"an object removed", [&] { fs::remove(StoreFolder() / stored); }, "is missing"},
      {"a stored object cut short", [&] { Write(StoreFolder() / stored, Read(StoreFolder() / stored).substr(1)); },
       "size differs from the index"},
      {"bytes after an encoded object", [&] { Write(StoreFolder() / encoded, Read(StoreFolder() / encoded) + "x"); },
       "size differs from the index"},
      {"an index of another release",
       [&] { RewriteIndex("7", "\"time\":\"" + TestStamp(7) + "\"", "\"time\":\"" + TestStamp(8) + "\""); },
       "\"time\" is not the list's"},
      {"the index changed, the list not",
       [&] {
         const fs::path index = Channel() / (TestStamp(7) + ".files");
         // A trailing space leaves the JSON valid; only the size and digest in the list no longer
         // fit. RewriteIndex would correct those, so it is not used here.
         Write(index, Read(index) + " ");
       }, "differs from the list"},
      {"an index with a smaller size than the content",
       [&] { RewriteIndex("7", "\"s\":" + readmeSize, "\"s\":" + std::to_string(std::stoul(readmeSize) - 1)); },
       "decodes to more than"},
      // The stored name keeps the old MD5: the installer's reader refuses the index.
      {"an index whose MD5 is not the manifest's",
       [&] { RewriteIndex("7", "\"m\":\"" + sameMd5, "\"m\":\"" + std::string(32, '0')); }, "stored name refused"},
      {"an object name that is not its digest",
       [&] { RewriteIndex("7", "\"o\":\"" + same, "\"o\":\"" + std::string(64, 'a')); }, "is not its SHA-256"},
      {"an object declaring a dictionary past what its size allows",
       [&] { Write(StoreFolder() / encoded, WithLargerDictionary(Read(StoreFolder() / encoded))); },
       "declares a dictionary larger than"},
      {"the manifest's object removed", [&] { fs::remove(StoreFolder() / index.manifest.name); }, "manifest object"},
      // Its digest and its object's name both of another content.
      {"an index naming another manifest",
       [&] {
         const std::string& sha = index.manifest.sha256;
         const std::string other(64, 'a');
         // Both members are replaced in one piece, and the search text stops before the closing
         // quote of the object's name, so a .xz ending there would be left in place.
         RewriteIndex("7", "\"h\":\"" + sha + "\",\"o\":\"" + sha, "\"h\":\"" + other + "\",\"o\":\"" + other);
       },
       "is not the package's md5.update"},
  };
  // Without a clean start, a problem found below could not be put down to the damage done by its
  // case.
  ASSERT_TRUE(Problems().empty()) << Joined(Problems());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old tree is removed first, since copying over it would leave behind files that a case
    // had added.
    fs::remove_all(work / "out");
    fs::copy(pristine, work / "out", fs::copy_options::recursive);
    c.damage();
    const std::string problems = Joined(Problems());
    EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
  }
}

TEST_F(Store, NoFilesPublishesTheVolumesAlone) {
  // A release with an index comes first, so the test also shows that the next list does not carry
  // the earlier index along.
  Publish("5");
  ASSERT_TRUE(fs::exists(Channel() / (TestStamp(5) + ".files")));
  const BuildReport report = Publish("6", false);
  EXPECT_EQ(report.objects, 0);
  EXPECT_FALSE(fs::exists(Channel() / (TestStamp(6) + ".files")));
  EXPECT_EQ(Read(Channel() / "setup.update").find("\"files\""), std::string::npos);
  CheckReport check = CheckServerTree((work / "out").string());
  EXPECT_TRUE(check.problems.empty()) << Joined(check.problems);
  // Release 5 had objects, but verify counts none once the list names no index.
  EXPECT_EQ(check.objects, 0);
}

}  // namespace
}  // namespace zir::publish
