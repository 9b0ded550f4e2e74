// The per-file store on the installer's side: the xz decoder and its size
// bound, the file index as outside input, the index against the manifest,
// and which objects a run needs (decided through the placement index).
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <set>

#include "digest_service.h"
#include "engine/install/install_context.h"
#include "engine/placement/file_placement.h"
#include "engine/placement/placement_index.h"
#include "engine/register/release_record.h"
#include "engine/store/file_store.h"
#include "engine/store/object_decoder.h"
#include "engine/store/patch_decoder.h"
#include "engine_test_support.h"
#include "files.h"
#include "formats/file_index.h"
#include "signature.h"
#include "text.h"
#include "patch_fixtures.h"
#include "xz_fixtures.h"

namespace zir {
namespace {

using test::Digests;
using test::ScratchFolder;

// Checks the per-file store from its smallest parts up to the decision to use it. The xz and patch
// decoders are fed fixtures with good and bad bounds, then the index parser gets texts with one
// thing wrong. ManifestOf and IndexOf turn a list of members into a matching manifest and index,
// which the later tests bend or plan against. StorePlanTest installs release 1 on disk with its
// placement index, and Plan loads that index afresh to work out what release 2 would fetch. The
// last tests weigh that cost against the volumes and check when the store declines.
std::string Md5(std::string_view bytes) { return LowerAscii(Digests().Md5OfBytes(bytes)); }
// Lower case because the index format takes lower-case hex, and stored names are compared as text.
std::string Sha(std::string_view bytes) { return LowerAscii(Sha256OfBytes(bytes)); }

// Gives 0 for a file that is not there, so a decoder that failed before writing any output still
// meets the size bound below.
uint64_t SizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  // The size comes in two 32-bit halves; the high one is widened before the shift, or its bits
  // would be lost. High 1 and low 0 give 4294967296.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// ---------------------------------------------------------------------------
// The decoder: whole streams of every check type decode; anything else,
// anything that would pass the listed size, and any block that declares a
// dictionary past what the listed size allows, fails, never writing past it.

struct DecodeCase {
  const char* name;
  std::string_view encoded;
  // The exact size a good row must produce, and the most a failing row may leave on disk.
  uint64_t listed;
  bool ok;
  const char* reason;  // part of the failure's text
};

// The rows step around the listed size: the exact size passes, one byte less fails as too much
// content and one byte more as too little. Two streams in one file decode to their contents
// joined, hence 2 * plain.
TEST(ObjectDecoder, DecodesWithinTheListedSizeOnly) {
  const uint64_t plain = test::xz::kPlain.size();
  const DecodeCase cases[] = {
      {"crc64", test::xz::kXzCrc64, plain, true, ""},
      {"crc32", test::xz::kXzCrc32, plain, true, ""},
      {"no check", test::xz::kXzNoCheck, plain, true, ""},
      {"sha-256 check", test::xz::kXzSha256, plain, true, ""},
      {"empty content", test::xz::kXzEmpty, 0, true, ""},
      {"two streams", test::xz::kXzTwoStreams, 2 * plain, true, ""},
      {"one byte more than listed", test::xz::kXzCrc64, plain - 1, false, "more than its listed size"},
      // Its 64 KiB dictionary is past what an empty file may declare.
      {"listed as empty", test::xz::kXzCrc64, 0, false, "declares a dictionary of 65536 bytes"},
      {"a dictionary past the bound", test::xz::kXzPastTheBound, plain, false, "declares a dictionary of 98304"},
      {"512 MiB declared for one byte", test::xz::kXzHugeDictionary, 1, false, "declares a dictionary of 536870912"},
      {"decompression bomb", test::xz::kXzBomb, 1 << 20, false, "more than its listed size"},
      {"less than listed", test::xz::kXzCrc64, plain + 1, false, "less than its listed size"},
      {"truncated", test::xz::kXzTruncated, plain, false, "object"},
      {"corrupt", test::xz::kXzCorrupt, plain, false, "not valid xz"},
      {"trailing garbage", test::xz::kXzTrailingGarbage, plain, false, "not valid xz"},
      {"not xz", test::xz::kPlain, plain, false, "not valid xz"},
      {"empty file", std::string_view(), 0, false, "ends inside"},
  };
  // All rows share the two file names, so a row starts with the output of the row before. "One
  // byte more than listed" follows "two streams", which left 2 * plain bytes, and must still end
  // with at most plain - 1 on disk.
  ScratchFolder scratch("xz");
  for (const DecodeCase& c : cases) {
    const std::string in = scratch / "in.xz", out = scratch / "out";
    ASSERT_TRUE(WriteWholeFile(in, c.encoded));
    const Result decoded = DecodeXzFile(in, out, c.listed);
    EXPECT_EQ(decoded.ok(), c.ok) << c.name << ": " << decoded.Describe();
    if (c.ok) {
      const std::string text = ReadWholeFile(out);
      EXPECT_EQ(text.size(), c.listed) << c.name;
      // Holds for the three lengths in the table: for empty content both sides are empty, for one
      // stream the whole text is compared, and for two streams the first copy is compared while
      // the size check above covers the second.
      EXPECT_EQ(text.substr(0, test::xz::kPlain.size()), test::xz::kPlain.substr(0, text.size())) << c.name;
    } else {
      // Looks for a part of the message, so that a row cannot pass by failing for some other
      // reason.
      EXPECT_NE(decoded.Describe().find(c.reason), std::string::npos) << c.name << ": " << decoded.Describe();
      // The bound holds for what reached the disk, too.
      EXPECT_LE(SizeOf(out), c.listed) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// The patch decoder: a frame made against the old content gives the new
// one; any other frame, or a header asking for more than the listed sizes
// allow, is refused and gives nothing.

TEST(PatchDecoder, GivesTheListedContentOrNothing) {
  namespace zst = test::zst;
  // Size of the new content, which the frame's header has to state exactly: size + 1 and size - 1
  // are both refused below.
  const uint64_t size = zst::kNew.size();
  const struct {
    const char* name;
    std::string_view patch, old;
    // The size the index would give for the new content, not the size of the patch.
    uint64_t listed;
    const char* reason;  // empty: decodes to kNew
  } cases[] = {
      {"a patch against its old content", zst::kPatch, zst::kOld, size, ""},
      {"a raw frame within its window", zst::kRawFrame, zst::kOld, size, ""},
      {"against another old content", zst::kPatch, zst::kOtherOld, size, "does not decode"},
      {"listed one byte longer", zst::kPatch, zst::kOld, size + 1, "content size differs"},
      {"listed one byte shorter", zst::kPatch, zst::kOld, size - 1, "content size differs"},
      {"a window past the sizes", zst::kPatchHugeWindow, zst::kOld, size, "larger window"},
      {"a dictionary named", zst::kPatchNamesDictionary, zst::kOld, size, "dictionary"},
      {"no content size", zst::kPatchNoContentSize, zst::kOld, size, "content size differs"},
      {"two frames", zst::kPatchTwoFrames, zst::kOld, size, "one whole frame"},
      {"bytes after the frame", zst::kPatchTrailing, zst::kOld, size, "one whole frame"},
      {"cut short", zst::kPatchTruncated, zst::kOld, size, "one whole frame"},
      {"a byte changed", zst::kPatchCorrupt, zst::kOld, size, "does not decode"},
      {"not zstd", zst::kNotZstd, zst::kOld, size, "no zstd frame"},
      {"empty", std::string_view(), zst::kOld, size, "no zstd frame"},
      {"a new side past the cap", zst::kPatch, zst::kOld, kMaxPatchedFileBytes + 1, "larger than a patch"},
  };
  for (const auto& c : cases) {
    // Starts filled, so the empty result expected of a refusal shows that ApplyPatch cleared it
    // and did not merely leave it alone.
    std::string out = "left over";
    const Result applied = ApplyPatch(c.patch, c.old, c.listed, out);
    // Tests the first character: an empty reason marks a row that must decode.
    if (*c.reason == 0) {
      EXPECT_TRUE(applied.ok()) << c.name << ": " << applied.Describe();
      // Compared inside EXPECT_TRUE, so a mismatch does not print the binary contents.
      EXPECT_TRUE(out == zst::kNew) << c.name;
    } else {
      EXPECT_FALSE(applied.ok()) << c.name;
      EXPECT_NE(applied.Describe().find(c.reason), std::string::npos) << c.name << ": " << applied.Describe();
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }
}

TEST(PatchDecoder, TheWindowReachesOverBothSidesUpToTheCap) {
  // The result is a power of two's exponent. Nothing on either side still gives 10, that is 1024
  // bytes, the smallest window zstd knows.
  EXPECT_EQ(PatchWindowLog(0, 0), 10u);
  // 600 + 500 = 1100 bytes do not fit in 1024, so the next power is taken: 2^11 = 2048.
  EXPECT_EQ(PatchWindowLog(600, 500), 11u);
  // Two sides at the cap are still accepted and get 2^27 bytes, a window of 128 MiB.
  EXPECT_EQ(PatchWindowLog(kMaxPatchedFileBytes, kMaxPatchedFileBytes), 27u);
  // One byte past the cap on one side is enough for 0, which stands for "no patch" and not for a
  // window of one byte.
  EXPECT_EQ(PatchWindowLog(kMaxPatchedFileBytes + 1, 1), 0u);
}

// ---------------------------------------------------------------------------
// The index as outside input.

const std::string kSha(64, 'a');
// Made-up digests of the right length and alphabet. Parsing checks their form and has no content
// to hold them against.
const std::string kMd5(32, 'b');

// Wraps one member in an otherwise valid index, so a refusal comes from the member's name or its
// body. Both are inserted as they are, so the caller writes any JSON escapes.
std::string IndexText(const std::string& member, const std::string& body) {
  return "{\"time\":\"7\",\"manifest\":{\"s\":5,\"h\":\"" + std::string(64, 'c') + "\",\"o\":\"" +
         std::string(64, 'c') + "\",\"z\":5},\"files\":{\"" + member + "\":" + body + "}}";
}
// Sizes are passed as text and inserted without quotes, which lets a row write -1, 10.5 or a
// quoted "10" into the JSON. The defaults of 10 and 4 suit an encoded object; a raw object, whose
// name is the bare hash, needs both sizes equal.
std::string FileBody(const std::string& n, const std::string& m, const std::string& h, const std::string& o,
                     const std::string& s = "10", const std::string& z = "4") {
  return "{\"n\":\"" + n + "\",\"s\":" + s + ",\"m\":\"" + m + "\",\"h\":\"" + h + "\",\"o\":\"" + o +
         "\",\"z\":" + z + "}";
}

TEST(FileIndexParse, ReadsFilesFoldersAndTheManifest) {
  // Written out because IndexText holds one member and this needs two. The folder has an empty
  // name and MD5, size 0 and no object fields.
  const std::string text = "{\"time\":\"7\",\"manifest\":{\"s\":5,\"h\":\"" + kSha + "\",\"o\":\"" + kSha +
                           "\",\"z\":5},\"files\":{\"Server\":" + FileBody(kMd5 + ".exe", kMd5, kSha, kSha + ".xz") +
                           ",\"logs\":{\"n\":\"\",\"s\":0,\"m\":\"\"}}}";
  FileIndex index;
  const Result parsed = ParseFileIndex(text, index);
  ASSERT_TRUE(parsed.ok()) << parsed.Describe();
  EXPECT_EQ(index.time, "7");
  EXPECT_EQ(index.manifest.size, 5u);
  // The manifest's object name is its hash with no extension, which marks it as stored raw; the
  // server's ends in .xz and so counts as encoded.
  EXPECT_FALSE(index.manifest.Encoded());
  ASSERT_EQ(index.files.size(), 2u);
  const IndexedFile& server = index.files.at("server");  // lower-cased as the manifest reader does
  EXPECT_EQ(server.storedName, kMd5 + ".exe");
  EXPECT_TRUE(server.content.Encoded());
  // The size after decoding is "s" and the size to fetch is "z"; mixing them up would break both
  // the decode bound and the cost.
  EXPECT_EQ(server.content.size, 10u);
  EXPECT_EQ(server.content.encodedSize, 4u);
  EXPECT_TRUE(index.files.at("logs").folder);
}

// A file's body with "p" (the patches) added.
std::string WithPatches(const std::string& patches) {
  std::string body = FileBody(kMd5 + ".exe", kMd5, kSha, kSha + ".xz");
  // Cuts off the closing brace, adds the "p" member and closes the object again.
  return body.substr(0, body.size() - 1) + ",\"p\":" + patches + "}";
}
// In a patch, "s" and "m" describe the old content, while "z" and "h" are the size and hash of the
// patch itself. In a file's body "s" and "m" describe the file's own content.
std::string PatchBody(const std::string& from, const std::string& m = kMd5, const std::string& s = "9",
                      const std::string& z = "3") {
  return "{\"f\":\"" + from + "\",\"s\":" + s + ",\"m\":\"" + m + "\",\"z\":" + z + ",\"h\":\"" +
         std::string(64, 'e') + "\"}";
}

TEST(FileIndexParse, ReadsTheFilesPatches) {
  // Two different old contents, since the same one listed twice is refused.
  const std::string from1(64, '1'), from2(64, '2');
  FileIndex index;
  const std::string listed = "[" + PatchBody(from1) + "," + PatchBody(from2, kMd5, "7", "2") + "]";
  const Result parsed = ParseFileIndex(IndexText("server", WithPatches(listed)), index);
  ASSERT_TRUE(parsed.ok()) << parsed.Describe();
  const std::vector<StorePatch>& patches = index.files.at("server").patches;
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].from, from1);
  EXPECT_EQ(patches[0].fromSize, 9u);
  EXPECT_EQ(patches[0].fromMd5, kMd5);
  EXPECT_EQ(patches[0].size, 3u);
  EXPECT_EQ(patches[0].sha256, std::string(64, 'e'));
  EXPECT_EQ(patches[0].name, from1 + "-" + kSha + ".zst");  // named by both contents, never by the server
  EXPECT_EQ(patches[1].size, 2u);
  // A file without "p" has none, and an empty list is no patch.
  ASSERT_TRUE(ParseFileIndex(IndexText("server", WithPatches("[]")), index).ok());
  // The same index object held two patches for this member a moment ago, so this also shows that a
  // new parse replaces the old result.
  EXPECT_TRUE(index.files.at("server").patches.empty());
}

// Most rows take a text the parser would accept and spoil one thing. Four backslashes in the
// source are two in the JSON and one in the name that is read. The size 2199023255552 is 2^41, or
// 2 TiB. In the "short hash" row both sizes are 4, so a raw object's size rule is met and the
// length is what remains wrong.
TEST(FileIndexParse, RefusesWhatIsNotExactlyTheFormat) {
  // Well formed but unlike kSha, for rows where a hash has to be valid and still belong to another
  // content.
  const std::string other(64, 'd');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"time\":"},
      {"empty", ""},
      {"an array", "[1,2]"},
      {"no time", "{\"manifest\":{},\"files\":{}}"},
      {"no manifest", "{\"time\":\"7\",\"files\":{}}"},
      {"no files", "{\"time\":\"7\",\"manifest\":{\"s\":5,\"h\":\"" + kSha + "\",\"o\":\"" + kSha + "\",\"z\":5}}"},
      {"upper-case hash", IndexText("a", FileBody(kMd5, kMd5, std::string(64, 'A'), std::string(64, 'A')))},
      {"short hash", IndexText("a", FileBody(kMd5, kMd5, kSha.substr(1), kSha.substr(1), "4"))},
      {"object of another hash", IndexText("a", FileBody(kMd5, kMd5, kSha, other + ".xz"))},
      {"object with a path", IndexText("a", FileBody(kMd5, kMd5, kSha, "..\\\\" + kSha + ".xz"))},
      {"object of another encoding", IndexText("a", FileBody(kMd5, kMd5, kSha, kSha + ".gz"))},
      {"raw object of another size", IndexText("a", FileBody(kMd5, kMd5, kSha, kSha, "10", "4"))},
      {"negative size", IndexText("a", FileBody(kMd5, kMd5, kSha, kSha + ".xz", "-1"))},
      {"size with a fraction", IndexText("a", FileBody(kMd5, kMd5, kSha, kSha + ".xz", "10.5"))},
      {"size as text", IndexText("a", FileBody(kMd5, kMd5, kSha, kSha + ".xz", "\"10\""))},
      {"size beyond any file", IndexText("a", FileBody(kMd5, kMd5, kSha, kSha + ".xz", "2199023255552"))},
      {"no encoded size", IndexText("a", "{\"n\":\"" + kMd5 + "\",\"s\":1,\"m\":\"" + kMd5 + "\",\"h\":\"" + kSha +
                                             "\",\"o\":\"" + kSha + ".xz\"}")},
      {"md5 not hex", IndexText("a", FileBody(kMd5, std::string(32, 'x'), kSha, kSha + ".xz"))},
      {"stored name climbs out", IndexText("a", FileBody("..\\\\" + kMd5, kMd5, kSha, kSha + ".xz"))},
      {"stored name with a drive", IndexText("a", FileBody("c:" + kMd5, kMd5, kSha, kSha + ".xz"))},
      {"stored name a device", IndexText("a", FileBody("com1.txt", kMd5, kSha, kSha + ".xz"))},
      {"stored name of another md5", IndexText("a", FileBody(std::string(32, 'e') + ".txt", kMd5, kSha, kSha + ".xz"))},
      {"member name with a dot", IndexText("a.b", FileBody(kMd5, kMd5, kSha, kSha + ".xz"))},
      {"member name with a bracket", IndexText("a[0]", FileBody(kMd5, kMd5, kSha, kSha + ".xz"))},
      {"member not an object", IndexText("a", "\"x\"")},
      {"folder with a size", IndexText("logs", "{\"n\":\"\",\"s\":3,\"m\":\"\"}")},
      {"folder with a climbing name", IndexText("logs", "{\"n\":\"..\",\"s\":0,\"m\":\"\"}")},
      {"patches not a list", IndexText("a", WithPatches(PatchBody(other)))},
      {"a patch not an object", IndexText("a", WithPatches("[\"x\"]"))},
      {"a patch without its old MD5", IndexText("a", WithPatches("[{\"f\":\"" + other + "\",\"s\":1,\"z\":1,\"h\":\"" +
                                                                  other + "\"}]"))},
      {"a patch from a short hash", IndexText("a", WithPatches("[" + PatchBody(other.substr(1)) + "]"))},
      {"a patch with an old MD5 not hex",
       IndexText("a", WithPatches("[" + PatchBody(other, std::string(32, 'x')) + "]"))},
      {"a patch from its own content", IndexText("a", WithPatches("[" + PatchBody(kSha) + "]"))},
      {"a patch of negative size", IndexText("a", WithPatches("[" + PatchBody(other, kMd5, "9", "-3") + "]"))},
      {"a patch listed twice", IndexText("a", WithPatches("[" + PatchBody(other) + "," + PatchBody(other) + "]"))},
      {"one member twice in two cases",
       "{\"time\":\"7\",\"manifest\":{\"s\":5,\"h\":\"" + kSha + "\",\"o\":\"" + kSha + "\",\"z\":5},\"files\":{\"a\":" +
           FileBody(kMd5, kMd5, kSha, kSha + ".xz") + ",\"A\":" + FileBody(kMd5, kMd5, kSha, kSha + ".xz") + "}}"},
  };
  for (const auto& c : cases) {
    FileIndex index;
    // A fresh index has no files anyway; the filled time is what shows that a refusal clears the
    // object.
    index.time = "left over";
    const Result parsed = ParseFileIndex(c.text, index);
    EXPECT_FALSE(parsed.ok()) << c.name;
    EXPECT_TRUE(index.files.empty() && index.time.empty()) << c.name << ": a refused index leaves nothing";
  }
}

// ---------------------------------------------------------------------------
// A release as the publisher would describe it: its manifest and its index.

struct Member {
  // `path` is relative to the installation folder, and a folder's ends in a backslash. `ex`
  // carries its dot. `type` is "f" or "d", and a folder's content is not used.
  std::string name, path, ex, type, content;
};

// Builds the manifest's JSON by hand. Backslashes in paths are doubled, so sub\b.txt is written as
// sub\\b.txt; nothing else is escaped, so names and paths must hold no quotes.
std::string ManifestOf(const std::vector<Member>& members) {
  std::string text = "{";
  for (const Member& m : members) {
    // Longer than the opening brace means that a member is already there, so a comma is due.
    if (text.size() > 1) text += ",";
    const std::string md5 = m.type == "d" ? std::string() : Md5(m.content);
    std::string path;
    for (char c : m.path) path += c == '\\' ? std::string("\\\\") : std::string(1, c);
    text += "\"" + m.name + "\":{\"md5\":\"" + md5 + "\",\"path\":\"" + path + "\",\"ex\":\"" + m.ex +
            "\",\"type\":\"" + m.type + "\"}";
  }
  return text + "}";
}

// Makes the index that agrees with this manifest, without patches; tests add those or break the
// agreement afterwards. It needs the finished manifest text, since the index holds that text's
// hash and size.
FileIndex IndexOf(const std::vector<Member>& members, const std::string& manifest) {
  FileIndex index;
  index.time = "2";
  // Hash, object name, size and encoded size. The name equals the hash and the sizes agree, so
  // this is a raw object.
  index.manifest = StoreObject{Sha(manifest), Sha(manifest), manifest.size(), manifest.size()};
  for (const Member& m : members) {
    IndexedFile file;
    file.folder = m.type == "d";
    if (!file.folder) {
      file.md5 = Md5(m.content);
      // The name joins the content's MD5 and the extension, so equal contents with different
      // extensions get two stored names but share one object.
      file.storedName = file.md5 + m.ex;
      // Encoded size made up: the plan only adds it up.
      file.content = StoreObject{Sha(m.content), Sha(m.content) + names::kObjectEncodedExtension, m.content.size(), 100};
    }
    // Keys go in as written. The parser, which would lower-case them, is not involved here, so the
    // members' names must already be in lower case.
    index.files[m.name] = file;
  }
  return index;
}

TEST(IndexAgainstManifest, EveryMemberWithTheManifestsContent) {
  const std::vector<Member> release{{"a", "a.exe", ".exe", "f", "program"},
                                    {"b", "sub\\b.txt", ".txt", "f", "text"},
                                    {"logs", "logs\\", "", "d", ""}};
  const std::string manifest = ManifestOf(release);
  // The unchanged pair has to pass first, or the refusals below would prove nothing.
  EXPECT_TRUE(CheckIndexAgainstManifest(IndexOf(release, manifest), manifest).ok());

  const struct {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*change)(FileIndex&);
  } cases[] = {
      {"a member missing", [](FileIndex& i) { i.files.erase("b"); }},
      {"a member more", [](FileIndex& i) { i.files["c"] = i.files["b"]; }},
      {"another md5", [](FileIndex& i) { i.files["b"].md5 = std::string(32, '0'); }},
      {"another extension", [](FileIndex& i) { i.files["b"].storedName = i.files["b"].md5 + ".dat"; }},
      {"a file listed as a folder", [](FileIndex& i) { i.files["a"].folder = true; }},
      {"a folder listed as a file", [](FileIndex& i) { i.files["logs"].folder = false; }},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so the one change made next is the whole difference from the
    // manifest.
    FileIndex index = IndexOf(release, manifest);
    c.change(index);
    EXPECT_FALSE(CheckIndexAgainstManifest(index, manifest).ok()) << c.name;
  }
  // The index is a good one, so it is the unreadable manifest that makes the check fail.
  EXPECT_FALSE(CheckIndexAgainstManifest(IndexOf(release, manifest), "not json").ok());
}

// ---------------------------------------------------------------------------
// Which objects a run needs: an installation of release 1, complete with its
// placement index, updated to release 2.

class StorePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the target paths, the placement index and IndexPath are built from
    // context.installFolder.
    SetInstallFolder(context, scratch / "tavrin\\");
    context.ownFolder = scratch / "installer\\";
    context.digests = &Digests();
    EnsureFolderFor(context.ownFolder);
    EnsureFolderFor(context.tempFolder);
    list.time = "2";
    // Two volumes of 1 MiB each, so with nothing cached the volumes cost 2 MiB.
    list.volumes = {{"001", "", "", 1u << 20}, {"002", "", "", 1u << 20}};
    // Release 1 installed by a complete run: every file placed and indexed.
    PlacementIndex first(&Digests(), context.installFolder);
    for (const Member& m : release1) {
      // Folders are neither written nor given a row in the placement index; it holds files.
      if (m.type == "d") continue;
      const std::string target = context.installFolder + m.path;
      ASSERT_TRUE(EnsureFolderFor(target));
      ASSERT_TRUE(WriteWholeFile(target, m.content));
      // The row is made once the file is on disk, because later runs compare the file's facts with
      // it.
      first.Placed(target, Md5(m.content));
    }
    // Plan reads the index back from this file, as a later run of the installer would.
    ASSERT_TRUE(first.Save(IndexPath()));
  }
  std::string IndexPath() const { return context.installFolder + kPlacementIndexFile; }
  // The plan for `release`, through a freshly loaded placement index.
  // `edit` changes the index first (the patches it lists).
  StorePlan Plan(const std::vector<Member>& release, size_t* hashed = nullptr,
                 const std::function<void(FileIndex&)>& edit = nullptr) {
    PlacementIndex placed(&Digests(), context.installFolder);
    EXPECT_TRUE(placed.Load(IndexPath()));
    // A copy, because `placed` ends with this call and the fixture's own context must not keep a
    // pointer to it.
    InstallContext indexed = context;
    indexed.placedIndex = &placed;
    PlacementPlan placement;
    // Must be set before IndexOf, which hashes this text into the index.
    placement.manifestText = ManifestOf(release);
    StorePlan plan;
    FileIndex index = IndexOf(release, placement.manifestText);
    if (edit) edit(index);
    const Result planned = PlanStoreFetch(indexed, list, index, placement, plan);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(planned.ok()) << planned.Describe();
    // The queues are the plan phase's: what is fetched is what they place.
    EXPECT_EQ(placement.installQueue.size() + placement.webQueue.size(), plan.entriesQueued);
    // Read after planning. The placement index was loaded for this call, so the count covers the
    // files this plan had to read.
    if (hashed) *hashed = placed.Hashed();
    return plan;
  }
  // One fetch can serve several stored names, so the names are gathered in a set; their order and
  // their split over fetches do not matter to the tests.
  static std::set<std::string> Fetched(const StorePlan& plan) {
    std::set<std::string> names;
    for (const ObjectFetch& f : plan.fetches)
      for (const std::string& n : f.storedNames) names.insert(n);
    return names;
  }

  ScratchFolder scratch{"store"};
  InstallContext context;
  PackageList list;
  // The order counts: tests copy this list and edit members 0 and 1 by position. It is const, so
  // what SetUp installs stays the same.
  const std::vector<Member> release1{{"server", "server\\server.exe", ".exe", "f", "server one"},
                                     {"conf", "web\\conf\\site.conf", ".conf", "f", "listen 80"},
                                     {"readme", "readme.txt", ".txt", "f", "read me"},
                                     {"logs", "logs\\", "", "d", ""}};
};

TEST_F(StorePlanTest, NothingNewNeedsNoObjectAndReadsNoFile) {
  // Starts at a value the test does not expect, so the 0 below must have been written by Plan.
  size_t hashed = 99;
  const StorePlan plan = Plan(release1, &hashed);
  EXPECT_TRUE(plan.fetches.empty());
  EXPECT_EQ(plan.storeBytes, 0u);
  EXPECT_EQ(hashed, 0u) << "the placement index vouches for every installed file";
  EXPECT_TRUE(StoreIsCheaper(plan));
}

TEST_F(StorePlanTest, OnlyChangedAndAddedFilesAreFetched) {
  std::vector<Member> release2 = release1;
  release2[0].content = "server two";
  release2.push_back({"tool", "tools\\tool.dll", ".dll", "f", "a new tool"});
  size_t hashed = 99;
  const StorePlan plan = Plan(release2, &hashed);
  EXPECT_EQ(Fetched(plan), (std::set<std::string>{Md5("server two") + ".exe", Md5("a new tool") + ".dll"}));
  // Two objects at the made-up encoded size of 100, one for the changed program and one for the
  // new tool.
  EXPECT_EQ(plan.storeBytes, 200u);
  // Neither volume is in the cache, so both count: 2 * 1048576 = 2097152 bytes.
  EXPECT_EQ(plan.volumeBytes, 2u << 20);
  EXPECT_EQ(hashed, 0u);
}

// A patch from what the installation holds is fetched instead of the object
// when it is smaller; the placement index's MD5 vouches for the old content.
TEST_F(StorePlanTest, AFileThatHoldsAPatchsOldContentTakesThePatch) {
  std::vector<Member> release2 = release1;
  release2[0].content = "server two";
  // Describes a patch from `old` to "server two". The plan reads its sizes and hashes, so no patch
  // file has to exist.
  auto patch = [](const std::string& old, uint64_t size) {
    return StorePatch{Sha(old), old.size(), Md5(old), Sha(old) + "-" + Sha("server two") + ".zst", size,
                      std::string(64, 'e')};
  };
  // The object costs 100 bytes. In the second row the 5-byte patch is the smallest but starts from
  // "server one!", which is not installed, so 20 wins over 30. A patch of 100 saves nothing and
  // loses to the object. In the last row the MD5 fits and 10 bytes would be cheap, but the old
  // content's listed size is past the cap.
  const struct {
    const char* name;
    std::vector<StorePatch> patches;
    uint64_t chosen;  // the patch's size; 0: the object
  } cases[] = {
      {"from the installed content", {patch("server one", 10)}, 10},
      {"the smallest of two that fit", {patch("server one", 30), patch("server one!", 5), patch("server one", 20)},
       20},
      {"from another content only", {patch("server zero", 10)}, 0},
      {"no smaller than the object", {patch("server one", 100)}, 0},
      {"from an old content past the cap", {StorePatch{Sha("x"), kMaxPatchedFileBytes + 1, Md5("server one"),
                                                       "x", 10, std::string(64, 'e')}}, 0},
  };
  for (const auto& c : cases) {
    size_t hashed = 99;
    const StorePlan plan =
        Plan(release2, &hashed, [&](FileIndex& index) { index.files["server"].patches = c.patches; });
    ASSERT_EQ(plan.fetches.size(), 1u) << c.name;
    const ObjectFetch& fetch = plan.fetches[0];
    EXPECT_EQ(fetch.patch.has_value(), c.chosen != 0) << c.name;
    EXPECT_EQ(plan.patches, c.chosen != 0 ? 1u : 0u) << c.name;
    // The cost is the patch's size or the object's 100, not both, as the patch replaces the
    // object.
    EXPECT_EQ(plan.storeBytes, c.chosen != 0 ? c.chosen : 100u) << c.name;
    // The patch has to be applied to the installed file, so the plan must carry that file's path.
    if (fetch.patch) EXPECT_EQ(fetch.patch->oldPath, context.installFolder + "server\\server.exe") << c.name;
    EXPECT_EQ(hashed, 0u) << c.name << ": the placement index vouches, nothing is hashed";
  }
}

TEST_F(StorePlanTest, AFileNotAsItsRowSaysIsHashedBeforeAPatchIsChosen) {
  // Someone put other bytes in the installed program: its row no longer
  // vouches, and what it holds is no patch's old content.
  ASSERT_TRUE(WriteWholeFile(context.installFolder + "server\\server.exe", "server one, patched by hand"));
  std::vector<Member> release2 = release1;
  release2[0].content = "server two";
  // Would be chosen if the program still held "server one": it fits that content and is 10 bytes
  // against the object's 100.
  const StorePatch fromOne{Sha("server one"), 10, Md5("server one"), "p", 10, std::string(64, 'e')};
  size_t hashed = 0;
  const StorePlan plan = Plan(release2, &hashed, [&](FileIndex& index) { index.files["server"].patches = {fromOne}; });
  ASSERT_EQ(plan.fetches.size(), 1u);
  EXPECT_FALSE(plan.fetches[0].patch.has_value());
  // One file was read, the changed program. The rows of the other two installed files still match,
  // so those are not hashed.
  EXPECT_EQ(hashed, 1u);
}

TEST_F(StorePlanTest, AFileChangedBehindTheIndexIsReadAndFetched) {
  // Someone edited the installed file: its facts no longer match its row.
  ASSERT_TRUE(WriteWholeFile(context.installFolder + "readme.txt", "edited by hand"));
  size_t hashed = 0;
  // The same release again, so the edit is the one reason to fetch anything.
  const StorePlan plan = Plan(release1, &hashed);
  EXPECT_EQ(hashed, 1u);
  // The release's own content is fetched, to replace the edited text.
  EXPECT_EQ(Fetched(plan), (std::set<std::string>{Md5("read me") + ".txt"}));
}

TEST_F(StorePlanTest, WhatTheTemporaryFolderHoldsWholeIsNotFetchedAgain) {
  std::vector<Member> release2 = release1;
  release2.push_back({"kept", "kept.dat", ".dat", "f", "left by an earlier run"});
  release2.push_back({"bad", "bad.dat", ".dat", "f", "the right content"});
  ASSERT_TRUE(WriteWholeFile(context.tempFolder + Md5("left by an earlier run") + ".dat", "left by an earlier run"));
  // Right name and right length, 17 bytes, but other content. A check of name and size would take
  // it; hashing the content does not, so this one is fetched.
  ASSERT_TRUE(WriteWholeFile(context.tempFolder + Md5("the right content") + ".dat", "the wrong content"));
  EXPECT_EQ(Fetched(Plan(release2)), (std::set<std::string>{Md5("the right content") + ".dat"}));
}

TEST_F(StorePlanTest, OneContentUnderTwoNamesIsOneObject) {
  std::vector<Member> release2 = release1;
  release2.push_back({"one", "x\\same.txt", ".txt", "f", "same bytes"});
  release2.push_back({"two", "y\\same.dat", ".dat", "f", "same bytes"});
  release2.push_back({"three", "z\\same.txt", ".txt", "f", "same bytes"});
  const StorePlan plan = Plan(release2);
  // Three members with one content make a single download, which is counted once at 100 bytes.
  ASSERT_EQ(plan.fetches.size(), 1u);
  EXPECT_EQ(plan.storeBytes, 100u);
  // The two .txt members share a stored name, so the fetch fills two names and not three.
  EXPECT_EQ(Fetched(plan), (std::set<std::string>{Md5("same bytes") + ".txt", Md5("same bytes") + ".dat"}));
}

TEST_F(StorePlanTest, CachedVolumesMakeTheVolumesCheaper) {
  std::vector<Member> release2 = release1;
  // One changed file costs 100 bytes from the store, which would win easily if the volumes still
  // had to be downloaded.
  release2[1].content = "listen 8080";
  EnsureFolderFor(context.CacheFolder());
  // Filler of the listed size is enough here for the plan to count a volume as already held.
  for (const PackageVolume& v : list.volumes)
    ASSERT_TRUE(WriteWholeFile(VolumePath(context, list, v.suffix), std::string(v.size, 'v')));
  const StorePlan plan = Plan(release2);
  EXPECT_EQ(plan.volumeBytes, 0u);
  // 100 bytes against 0: with the volumes on disk, even a small fetch costs more.
  EXPECT_FALSE(StoreIsCheaper(plan));
}

// The border lies at half of the volumes' bytes: 499 of 1000 goes to the store, 500 does not. With
// nothing to fetch the store wins even against 0, while a single byte against 0 loses.
TEST(StoreCost, TheShareOfTheVolumesDecides) {
  const struct {
    uint64_t store, volumes;
    bool cheaper;
  } cases[] = {{0, 0, true}, {0, 1000, true}, {1, 0, false}, {499, 1000, true}, {500, 1000, false},
               {2000, 1000, false}};
  for (const auto& c : cases) {
    StorePlan plan;
    plan.storeBytes = c.store;
    plan.volumeBytes = c.volumes;
    EXPECT_EQ(StoreIsCheaper(plan), c.cheaper) << c.store << " against " << c.volumes;
  }
}

// Installations the store must leave to the volumes decline before any
// request (the list names a server that is not there).
TEST_F(StorePlanTest, InstallationsWithoutAValidIndexOrOfAnotherChannelTakeTheVolumes) {
  context.baseUrl = "https://127.0.0.1:9/";
  // A well-formed entry, so that in the first loop the damage to the installation is what stands
  // in the way of the store.
  list.files = {"2.files", 100, std::string(64, 'f')};
  const struct {
    const char* name;
    void (*damage)(const std::string& indexPath, const std::string& installFolder);
    const char* reason;
  } cases[] = {
      {"index damaged",
       [](const std::string& index, const std::string&) {
         std::string text = ReadWholeFile(index);
         // Flips one bit in the middle of the file, so its length stays the same and a check of
         // the content has to notice.
         text[text.size() / 2] ^= 1;
         ASSERT_TRUE(WriteWholeFile(index, text));
       },
       "placement index"},
      {"index missing", [](const std::string& index, const std::string&) { DeleteFileA(index.c_str()); },
       "placement index"},
      {"another channel",
       [](const std::string&, const std::string& installFolder) {
         ASSERT_TRUE(WriteReleaseRecord(installFolder, {"1", "beta"}));
       },
       "no release of this channel"},
      {"no release record",
       [](const std::string&, const std::string& installFolder) {
         DeleteFileA((installFolder + kReleaseRecordFile).c_str());
       },
       "no release of this channel"},
  };
  for (const auto& c : cases) {
    // Installs release 1 and its index again, which undoes the damage of the row before. It leaves
    // context.baseUrl and list.files alone, so the values set above stay in force.
    SetUp();
    ASSERT_TRUE(WriteReleaseRecord(context.installFolder, {"1", context.channel}));
    // Runs after the valid record is written and before the index is loaded; in any other order
    // the damage would be overwritten or go unseen.
    c.damage(IndexPath(), context.installFolder);
    PlacementIndex placed(&Digests(), context.installFolder);
    // The result is not checked, because loading is expected to fail in the rows that damage or
    // delete the index.
    placed.Load(IndexPath());
    PlacementPlan placement;
    const Result used = AcquireFromStore(context, list, placed, placement);
    EXPECT_FALSE(used.ok()) << c.name;
    // The reason names the index or the channel. An attempt to reach the server would fail too,
    // but with a different text.
    EXPECT_NE(used.Describe().find(c.reason), std::string::npos) << c.name << ": " << used.Describe();
    // Declining must leave the plan empty, since the volumes fill it afterwards.
    EXPECT_TRUE(placement.manifestText.empty() && placement.installQueue.empty());
  }
  // A list that names no index, or names it wrongly, declines the same way.
  for (const ListedFileIndex& listed : {ListedFileIndex{}, ListedFileIndex{"..\\2.files", 100, std::string(64, 'f')},
                                        ListedFileIndex{"2.files", 100, "short"}}) {
    SetUp();
    list.files = listed;
    PlacementIndex placed(&Digests(), context.installFolder);
    placed.Load(IndexPath());
    PlacementPlan placement;
    EXPECT_FALSE(AcquireFromStore(context, list, placed, placement).ok()) << listed.name;
  }
}

}  // namespace
}  // namespace zir
