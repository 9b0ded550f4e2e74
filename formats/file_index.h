// The file index of one release ("<time>.files" beside the package list):
// for every member of the release's manifest the name it is stored under,
// its size, MD5 and SHA-256, and the object of the per-file store
// ("files/<sha256>.xz", or "files/<sha256>" stored raw) that holds its
// content. The signed list names the index's SHA-256, the index names each
// object's SHA-256: the chain that lets the installer take single files
// from the store instead of the volumes.
//
// JSON in the manifest's code page (GBK), as the publisher writes it:
//
//   {"time":"<stamp>","files":{
//    "<member>":{"n":"<md5 + ex>","s":<bytes>,"m":"<md5>","h":"<sha256>",
//                "o":"<object>","z":<encoded bytes>,
//                "p":[{"f":"<sha256 old>","s":<old bytes>,"m":"<old md5>",
//                      "z":<patch bytes>,"h":"<patch's sha256>"}, ...]},
//    "<folder>":{"n":".dir","s":0,"m":""}, ...},
//    "manifest":{"s":<bytes>,"h":"<sha256>","o":"<object>","z":<encoded bytes>}}
// A folder member has "s":0 and no "h", "o" or "z". "p" is there only for
// a file with patches: each names "patches/<sha256 old>-<sha256>.zst", a
// zstd frame that turns the old content into this one
// (engine/store/patch_decoder.h); installers before patches read only the
// keys they know and skip it. The manifest
// (md5.update) is an object of the store like any other: an installer that
// takes the changed files from the store takes it too. The names (the
// index's suffix, the store's folder, the encoded extension) are in
// install_names.h.
//
// The index comes from the download server and is read as outside input:
// anything not exactly of this shape refuses the whole index. Plain code
// (no Windows calls): the native build fuzzes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "install_names.h"
#include "result.h"

namespace zir {

// No single file of a release comes near this; a listed size beyond it is
// not a size.
inline constexpr uint64_t kMaxListedBytes = uint64_t(1) << 40;

// One object of the store: the content it decodes to and how it travels.
struct StoreObject {
  std::string sha256;      // lower-case hex of the decoded content
  std::string name;        // object file name: sha256 + ".xz", or sha256 alone (stored raw)
  uint64_t size = 0;       // decoded bytes
  uint64_t encodedSize = 0;  // bytes of the object file
  bool Encoded() const { return name.size() > sha256.size(); }
};

// One patch of the store: from the content `from` to the file's content.
struct StorePatch {
  std::string from;       // SHA-256 of the old content
  uint64_t fromSize = 0;  // bytes of the old content
  std::string fromMd5;    // of the old content: what a placement index vouches for
  std::string name;       // PatchName(from, the file's SHA-256), in the patch folder
  uint64_t size = 0;      // bytes of the patch
  std::string sha256;     // of the patch
};

struct IndexedFile {
  std::string storedName;  // md5 + ex: its name in the volumes and in the temporary folder
  std::string md5;         // lower-case hex; empty for a folder
  bool folder = false;     // no content and no object
  StoreObject content;     // unset for a folder
  std::vector<StorePatch> patches;  // to `content`, from contents earlier releases held
};

struct FileIndex {
  std::string time;
  StoreObject manifest;                       // md5.update itself
  std::map<std::string, IndexedFile> files;   // by member name, lower-cased
  // The member names in the text's order (the manifest's): the writer's
  // order; members of `files` it does not name follow in name order.
  std::vector<std::string> order;
};

// Indexes written before the manifest became an object of the store have
// no "manifest": the publisher's prune still reads them.
enum class IndexManifest { kRequired, kOptional };

// Reads an index text. The reason of a refusal names the member or key at
// fault. A refused index leaves `index` empty. Without a "manifest" read
// as kOptional, index.manifest is empty.
Result ParseFileIndex(std::string_view text, FileIndex& index, IndexManifest manifest = IndexManifest::kRequired);

// The index's text, as the publisher serves it (before its conversion to
// the manifest's code page). An empty manifest's SHA-256 leaves it out.
std::string FormatFileIndex(const FileIndex& index);

// Checks that the index describes exactly this manifest: the same members,
// each with the manifest's MD5 and stored name, files with an object and
// folders without. The reason names the first member at fault.
Result CheckIndexAgainstManifest(const FileIndex& index, const std::string& manifestText);

// An object's file name: its content's SHA-256, then ".xz" when encoded.
std::string ObjectName(const std::string& sha256, bool encoded);
// True for a name ObjectName gives (64 lower-case hexadecimal digits, ".xz"
// or nothing), with the digest and the encoding.
bool ParseObjectName(std::string_view name, std::string* sha256, bool* encoded);

// A patch's file name: "<sha256 old>-<sha256 new>.zst". ParsePatchName is
// true for such a name only, with both digests.
std::string PatchName(const std::string& from, const std::string& to);
bool ParsePatchName(std::string_view name, std::string* from, std::string* to);

// md5 + ex names one file in the temporary folder: a plain name, nothing a
// path could climb out with.
bool IsStoredName(const std::string& name);

// Lower-case hex of exactly `digits` digits.
bool IsLowerHex(std::string_view text, size_t digits);
inline constexpr size_t kSha256Digits = 64;
inline constexpr size_t kMd5Digits = 32;

}  // namespace zir
