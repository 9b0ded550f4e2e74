/*
 * Converts a release's file index to and from its JSON text, and composes and parses the file
 * names of stored objects and patches. FileIndexJson and ReadFileIndex share the one-letter keys,
 * so a key changed in one must change in the other. The name parsers take a name apart by fixed
 * positions, which works because a digest always has 64 digits. Reading needs
 * ZIR_PUBLISH_HAS_JSON; without it every read fails with a reason, while writing and the name
 * functions still work.
 */
#include "file_index.h"

#include "install_names.h"
#include "publish_json.h"
#ifdef ZIR_PUBLISH_HAS_JSON
#include "json_value.h"
#endif

namespace zir::publish {

constexpr size_t kSha256Digits = 64;

static bool IsLowerHex(std::string_view text, size_t digits);

// Tests the length too, so a piece that substr cut short fails here.
static bool IsLowerHex(std::string_view text, size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string FileIndexJson(const FileIndex& index) {
  std::string out = "{\"time\":" + JsonString(index.time) + ",\"files\":{";
  bool first = true;
  for (const FileIndexEntry& e : index.entries) {
    out += first ? "\n" : ",\n";
    first = false;
    out += JsonString(e.id) + ":{\"n\":" + JsonString(e.storedName) + ",\"s\":" + std::to_string(e.size) +
           ",\"m\":" + JsonString(e.md5);
    // A folder gets none of these keys, and ReadFileIndex knows a folder by their absence.
    if (!e.folder)
      out += ",\"h\":" + JsonString(e.sha256) + ",\"o\":" + JsonString(e.object) +
             ",\"z\":" + std::to_string(e.encodedSize);
    // The first patch opens the list and the line after the loop closes it, so an entry without
    // patches has no "p" at all.
    for (size_t k = 0; k < e.patches.size(); ++k) {
      const PatchRef& p = e.patches[k];
      out += std::string(k == 0 ? ",\"p\":[" : ",") + "{\"f\":" + JsonString(p.from) +
             ",\"s\":" + std::to_string(p.fromSize) + ",\"m\":" + JsonString(p.fromMd5) +
             ",\"z\":" + std::to_string(p.size) +
             ",\"h\":" + JsonString(p.sha256) + "}";
    }
    if (!e.patches.empty()) out += "]";
    out += "}";
  }
  out += "}";
  const FileIndexEntry& m = index.manifest;
  // An empty digest means no manifest object, and the key is left out.
  if (!m.sha256.empty())
    out += ",\n\"manifest\":{\"s\":" + std::to_string(m.size) + ",\"h\":" + JsonString(m.sha256) +
           ",\"o\":" + JsonString(m.object) + ",\"z\":" + std::to_string(m.encodedSize) + "}";
  return out + "}";
}

bool ReadFileIndex(std::string_view text, FileIndex* index, std::string* why) {
#ifndef ZIR_PUBLISH_HAS_JSON
  *why = "zir-publish was built without the installer's JSON library";
  return false;
#else
  JsonValue json;
  if (!json.Parse(text)) {
    *why = "the file index does not parse";
    return false;
  }
  index->time = json.GetText("time");
  // The caller's index is filled as the text is read, so after a failure it can hold the entries
  // before the bad one. Use it only when the result is true.
  index->entries.clear();
  const int count = json.Count("files");
  for (int k = 0; k < count; ++k) {
    FileIndexEntry e;
    // The position gives the member's name, and the other fields are then read by that name.
    e.id = json.KeyOf("files.[" + std::to_string(k) + "]");
    const std::string at = "files." + e.id + ".";
    e.storedName = json.GetText(at + "n");
    e.size = static_cast<uint64_t>(json.GetInteger(at + "s"));
    e.md5 = json.GetText(at + "m");
    e.sha256 = json.GetText(at + "h");
    e.object = json.GetText(at + "o");
    e.encodedSize = static_cast<uint64_t>(json.GetInteger(at + "z"));
    // Only an entry with neither digest nor object is a folder. One that has "h" but no "o" counts
    // as a file and is refused below for the lacking key.
    e.folder = e.object.empty() && e.sha256.empty();
    const int patches = json.Count(at + "p");
    for (int p = 0; p < patches; ++p) {
      const std::string pat = at + "p.[" + std::to_string(p) + "].";
      PatchRef patch{json.GetText(pat + "f"), static_cast<uint64_t>(json.GetInteger(pat + "s")),
                     json.GetText(pat + "m"), static_cast<uint64_t>(json.GetInteger(pat + "z")),
                     json.GetText(pat + "h")};
      // One incomplete patch refuses the whole index, not just that patch.
      if (patch.from.empty() || patch.fromMd5.empty() || patch.sha256.empty()) {
        *why = "file index entry \"" + e.id + "\" has a patch without a key";
        return false;
      }
      e.patches.push_back(std::move(patch));
    }
    if (e.id.empty() || e.storedName.empty() || (!e.folder && (e.sha256.empty() || e.object.empty()))) {
      *why = "file index entry \"" + e.id + "\" lacks a key";
      return false;
    }
    index->entries.push_back(std::move(e));
  }
  // Cleared first, so an index object used again does not keep an earlier manifest. A text without
  // "manifest" is accepted and leaves the digest empty.
  index->manifest = FileIndexEntry();
  if (json.Exists("manifest")) {
    FileIndexEntry& m = index->manifest;
    m.size = static_cast<uint64_t>(json.GetInteger("manifest.s"));
    m.sha256 = json.GetText("manifest.h");
    m.object = json.GetText("manifest.o");
    m.encodedSize = static_cast<uint64_t>(json.GetInteger("manifest.z"));
    if (m.sha256.empty() || m.object.empty()) {
      *why = "file index \"manifest\" lacks a key";
      return false;
    }
  }
  return true;
#endif
}

bool ParseObjectName(std::string_view name, std::string* sha256, bool* encoded) {
  const std::string_view extension = names::kObjectEncodedExtension;
  // The length is compared first because substr throws when the name is shorter than 64
  // characters. With ".xz" an encoded name has 67.
  const bool xz = name.size() == kSha256Digits + extension.size() && name.substr(kSha256Digits) == extension;
  if (!IsLowerHex(name.substr(0, kSha256Digits), kSha256Digits) || (name.size() != kSha256Digits && !xz))
    return false;
  // Either output may be null when the caller only wants to know whether the name fits, as
  // PruneChannel does.
  if (sha256) *sha256 = std::string(name.substr(0, kSha256Digits));
  if (encoded) *encoded = xz;
  return true;
}

bool ParsePatchName(std::string_view name, std::string* from, std::string* to) {
  const std::string_view extension = names::kPatchExtension;
  // The digits of the old content are at 0 to 63, the dash at 64, the new content's at 65 to 128
  // and the extension from 129. The length test comes first and keeps these positions inside the
  // name.
  if (name.size() != 2 * kSha256Digits + 1 + extension.size() || name[kSha256Digits] != '-' ||
      name.substr(2 * kSha256Digits + 1) != extension || !IsLowerHex(name.substr(0, kSha256Digits), kSha256Digits) ||
      !IsLowerHex(name.substr(kSha256Digits + 1, kSha256Digits), kSha256Digits))
    return false;
  if (from) *from = std::string(name.substr(0, kSha256Digits));
  if (to) *to = std::string(name.substr(kSha256Digits + 1, kSha256Digits));
  return true;
}

std::string PatchName(const std::string& from, const std::string& to) {
  return from + "-" + to + names::kPatchExtension;
}

std::string ObjectName(const std::string& sha256, bool encoded) {
  return encoded ? sha256 + names::kObjectEncodedExtension : sha256;
}

}  // namespace zir::publish
