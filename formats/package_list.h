// The package list ("setup.update"): the release's stamp, its 7z volumes
// with their sizes and digests, optionally an expiry and the file index of
// the per-file store. The publisher writes it with FormatPackageList, the
// installer and the publisher's verify read it with ParsePackageList and
// CheckPackageListNames:
//
//   {"time":"<stamp>","expires":"<Unix ms>",
//    "7z":{"001":{"md5":"<md5>","sha256":"<sha256>","size":<bytes>}, ...},
//    "files":{"name":"<stamp>.files","size":<bytes>,"sha256":"<sha256>"}}
// "expires" and "files" are optional; installers that know only "md5" of a
// volume ignore "sha256". Plain code (no Windows calls).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "result.h"

namespace zir {

struct PackageVolume {
  std::string suffix;    // member name under "7z": "001", "002", ...
  std::string md5;       // as listed
  std::string sha256;    // as listed; empty when the list names none
  int64_t size = 0;      // as listed: the bar's measure and the download's bound
};

// The release's file index beside the list ("files" in the signed list):
// what the per-file store is read through. Empty name: the list names none.
struct ListedFileIndex {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
  bool listed = false;  // the list has the key (even when its value is unusable)
};

struct PackageList {
  std::string text;      // as received (local code page)
  std::string time;      // "time": the prefix of every volume file name
  // "expires": Unix time in milliseconds (decimal text) after which the
  // list is no longer taken; empty when the list carries none.
  std::string expires;
  bool hasExpiry = false;  // the key is there (even when its value is unusable)
  std::vector<PackageVolume> volumes;  // in download order
  ListedFileIndex files;
};

// Parses a list text. False when it is not JSON; true with the volumes read
// otherwise (possibly none, possibly unusable names).
bool ParsePackageList(const std::string& text, PackageList& list);

// What a parsed list must hold before anything is fetched by it: at least
// one volume, each with a size (the size bounds the download: without one a
// server could send for ever); the stamp and every suffix plain names, since
// they become cache file names.
Result CheckPackageListNames(const PackageList& list);

// The list's "files": named after the stamp (time + ".files"), with a
// SHA-256 and a size no index comes near. The reason names the index.
Result CheckListedFileIndex(const PackageList& list);

// The list's text, as the publisher serves it (`text` is not used; an empty
// `expires` or file index name leaves that key out).
std::string FormatPackageList(const PackageList& list);

// A list value that becomes part of a file name: no separators, no drive,
// no dot steps, nothing a path could climb out with.
bool IsPlainName(const std::string& text);

}  // namespace zir
