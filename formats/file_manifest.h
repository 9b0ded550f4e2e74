// The file manifest ("md5.update" at the package's root): one member per
// file or folder of the release, under an identifier, with what the
// placement needs to put it in place:
//
//   {"<id>":{"md5":"<md5>","path":"<path below the installation>","ex":"<ext>",
//            "type":"f"|"d","web":true,"one":true,"update":true,"download":true,
//            "hide":true,"zip":"<folder>\\","kill":"<program>"}, ...}
// The flags appear only when true, "zip" and "kill" only when set. A file is
// stored in the package under md5 + ex. Texts in the installation's code
// page (GBK); the publisher writes UTF-8 and converts the whole text.
// Plain code (no Windows calls).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zir {

// What the publisher's rules give an entry beyond its content.
struct ManifestKeys {
  bool web = false, one = false, update = false, download = false, hide = false;
  std::string zip;   // a nested archive's folder ("...\"), or empty
  std::string kill;  // a program ended before the entry is placed, or empty
};

struct ManifestEntry : ManifestKeys {
  std::string key;   // the member's name as written
  std::string id;    // lower-cased: the name the placement and the file index know it by
  std::string md5;   // lower-cased
  std::string path;  // below the installation, backslash-separated
  std::string ex;
  std::string type;  // "f" file, "d" folder
  std::string StoredName() const { return md5 + ex; }
  bool Folder() const { return type == "d"; }
};

struct Manifest {
  std::vector<ManifestEntry> entries;  // in the text's order
  // Members whose name holds path syntax ('.', '[', ']', '\'): the key
  // paths they would be read through cannot name them, so no entry is made.
  std::vector<std::string> unreadable;
};

// False when the text is empty or not JSON.
bool ParseManifest(std::string_view text, Manifest& manifest);

// The manifest's text for `entries` in their order (key and values as
// given; `id` is not used).
std::string FormatManifest(const std::vector<ManifestEntry>& entries);

// A member name becomes the first segment of the readers' key paths: the
// characters a path gives meaning to cannot stand in it.
bool IsManifestMemberName(std::string_view name);

}  // namespace zir
