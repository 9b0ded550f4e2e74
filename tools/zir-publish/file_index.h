// The file index of one release: "<time>.files" beside the package list,
// named (size and SHA-256) by the signed list's "files" key. One member per
// manifest entry, under the entry's identifier:
//
//   {"time":"<stamp>","files":{
//     "<id>":{"n":"<stored name: md5 + ex>","s":<size>,"m":"<md5>","h":"<sha256>",
//             "o":"<object file name in files/>","z":<object's size>,
//             "p":[{"f":"<sha256 old>","s":<old size>,"m":"<old md5>","z":<patch size>,
//                   "h":"<patch's sha256>"}, ...]},
//     "<folder id>":{"n":".dir","s":0,"m":""}, ...},
//    "manifest":{"s":<size>,"h":"<sha256>","o":"<object>","z":<object's size>}}
// The manifest (md5.update) is an object of the store like any other: an
// installer that takes the changed files from the store takes it too.
//
// "p", only for a file with patches: each names a patch object
// "patches/<sha256 old>-<sha256>.zst" that turns content an earlier release
// held into this one (patch_store.h). Installers that know no patches skip
// the key.
//
// In the manifest's code page (GBK), like the manifest itself. Folders carry
// no content, so no digest and no object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zir::publish {

// One patch a file's entry names.
struct PatchRef {
  std::string from;      // SHA-256 of the old content
  uint64_t fromSize = 0;
  std::string fromMd5;   // what the installer's placement index vouches for
  uint64_t size = 0;     // the patch object's bytes
  std::string sha256;    // of the patch object
};

struct FileIndexEntry {
  std::string id;          // the manifest member's name
  std::string storedName;  // md5 + ex
  bool folder = false;
  uint64_t size = 0;
  std::string md5, sha256;
  std::string object;  // "<sha256>" or "<sha256>.xz"
  uint64_t encodedSize = 0;
  std::vector<PatchRef> patches;
};

struct FileIndex {
  std::string time;
  std::vector<FileIndexEntry> entries;  // in the manifest's order
  FileIndexEntry manifest;              // md5.update (size, sha256, object, encodedSize); none: no sha256
};

// The index as UTF-8 JSON text (stored names in UTF-8; the caller converts
// the whole text to the manifest's code page, as it does the manifest).
std::string FileIndexJson(const FileIndex& index);

// Reads an index the publisher wrote (stored names stay in the text's code
// page). False with `why` when it does not parse or an entry lacks a key.
bool ReadFileIndex(std::string_view text, FileIndex* index, std::string* why);

// An object's file name: 64 lower-case hexadecimal digits, then ".xz" when
// it is encoded. False for any other name.
bool ParseObjectName(std::string_view name, std::string* sha256, bool* encoded);
std::string ObjectName(const std::string& sha256, bool encoded);

// A patch object's file name: "<sha256 old>-<sha256 new>.zst". False for any
// other name.
bool ParsePatchName(std::string_view name, std::string* from, std::string* to);
std::string PatchName(const std::string& from, const std::string& to);

}  // namespace zir::publish
