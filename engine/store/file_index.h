// The file index of one release ("<time>.files" beside the package list):
// for every member of the release's manifest the name it is stored under,
// its size, MD5 and SHA-256, and the object of the per-file store
// ("files/<sha256>.xz", or "files/<sha256>" stored raw) that holds its
// content. The signed list names the index's SHA-256, the index names each
// object's SHA-256: the chain that lets the installer take single files
// from the store instead of the volumes.
//
// JSON in the manifest's code page (GBK):
// The names (the index's suffix, the store's folder, the encoded
// extension) are in install_names.h, shared with the publisher.
//
//   {"time":"<stamp>",
//    "manifest":{"s":<bytes>,"h":"<sha256>","o":"<object>","z":<encoded bytes>},
//    "files":{"<member>":{"n":"<md5 + ex>","s":<bytes>,"m":"<md5>","h":"<sha256>",
//                         "o":"<object>","z":<encoded bytes>,
//                         "p":[{"f":"<sha256 old>","s":<old bytes>,"m":"<old md5>",
//                               "z":<patch bytes>,"h":"<patch's sha256>"}, ...]}, ...}}
// A folder member has "s":0 and no "h", "o" or "z". "p" is there only for a
// file with patches: each names "patches/<sha256 old>-<sha256>.zst", a zstd
// frame that turns the old content into this one (patch_decoder.h).
// Installers before patches ignore the key.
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
  std::string name;       // "<from>-<sha256>.zst" in the patch folder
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
};

// Reads an index text. The reason of a refusal names the member or key at
// fault. A refused index leaves `index` empty.
Result ParseFileIndex(std::string_view text, FileIndex& index);

// Lower-case hex of exactly `digits` digits.
bool IsLowerHex(std::string_view text, size_t digits);

}  // namespace zir
