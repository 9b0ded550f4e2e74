// The file index: its reader over the installer's JSON library, its
// writer, and its check against the manifest.
#include "formats/file_index.h"

#include <cmath>
#include <vector>

#include "formats/file_manifest.h"
#include "formats/json_quote.h"
#include "json_value.h"
#include "text.h"

namespace zir {

static Result ReadObject(const JsonValue& node, const std::string& what, StoreObject& object);
static Result ReadSize(const JsonValue& node, const char* key, const std::string& what, uint64_t& size);
static Result ReadFile(const JsonValue& node, const std::string& member, IndexedFile& file);
static Result ReadPatches(const JsonValue& node, const std::string& member, IndexedFile& file);
static std::string ObjectText(const StoreObject& object);
static std::string PatchesText(const std::vector<StorePatch>& patches);

bool IsLowerHex(std::string_view text, size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// md5 + ex names one file in temp\: a plain name, nothing a path could
// climb out with.
bool IsStoredName(const std::string& name) {
  return !name.empty() && name.find_first_of("\\/:") == std::string::npos && IsContainedRelativePath(name);
}

// The parser keeps a number that fits a double as a real: a size is any
// whole number in range, whichever way it was kept.
static Result ReadSize(const JsonValue& node, const char* key, const std::string& what, uint64_t& size) {
  const JsonType type = node.TypeOf(key);
  const std::string name = std::string("\"") + key + "\"";
  if (type != JsonType::Integer && type != JsonType::Real) return Result::Fail("file index: no " + name, what);
  const double value = type == JsonType::Integer ? static_cast<double>(node.GetInteger(key)) : node.GetReal(key);
  if (!(value >= 0) || value > static_cast<double>(kMaxListedBytes) || std::floor(value) != value)
    return Result::Fail("file index: " + name + " is not a size", what);
  size = static_cast<uint64_t>(value);
  return Result::Ok();
}

// "h", "o", "s", "z" of a file or of the manifest.
static Result ReadObject(const JsonValue& node, const std::string& what, StoreObject& object) {
  if (node.TypeOf("h") != JsonType::String || node.TypeOf("o") != JsonType::String)
    return Result::Fail("file index: no \"h\" or \"o\"", what);
  object.sha256 = node.GetText("h");
  object.name = node.GetText("o");
  if (!IsLowerHex(object.sha256, kSha256Digits)) return Result::Fail("file index: \"h\" is not a SHA-256", what);
  // An object is named by its own content: its SHA-256, with the
  // encoding's extension or none.
  if (object.name != ObjectName(object.sha256, false) && object.name != ObjectName(object.sha256, true))
    return Result::Fail("file index: object name is not its SHA-256 (+ \".xz\")", what);
  if (Result r = ReadSize(node, "s", what, object.size); !r) return r;
  if (Result r = ReadSize(node, "z", what, object.encodedSize); !r) return r;
  // A raw object is the file itself.
  if (!object.Encoded() && object.encodedSize != object.size)
    return Result::Fail("file index: raw object size differs from the file's", what);
  return Result::Ok();
}

static Result ReadFile(const JsonValue& node, const std::string& member, IndexedFile& file) {
  if (node.TypeOf() != JsonType::Object) return Result::Fail("file index: member is not an object", member);
  if (node.TypeOf("n") != JsonType::String || node.TypeOf("m") != JsonType::String)
    return Result::Fail("file index: no \"n\" or \"m\"", member);
  file.storedName = node.GetText("n");
  file.md5 = node.GetText("m");
  file.folder = !node.Exists("h") && !node.Exists("o") && !node.Exists("z");
  if (file.folder) {
    uint64_t size = 0;
    if (Result r = ReadSize(node, "s", member, size); !r) return r;
    if (size != 0) return Result::Fail("file index: a folder with a size", member);
    // A folder has nothing stored; a name it still carries must be harmless.
    if (!file.storedName.empty() && !IsStoredName(file.storedName))
      return Result::Fail("file index: stored name refused", member);
    return Result::Ok();
  }
  if (!IsLowerHex(file.md5, kMd5Digits)) return Result::Fail("file index: \"m\" is not an MD5", member);
  if (!IsStoredName(file.storedName) || file.storedName.compare(0, kMd5Digits, file.md5) != 0)
    return Result::Fail("file index: stored name refused", member);
  if (Result r = ReadObject(node, member, file.content); !r) return r;
  return node.Exists("p") ? ReadPatches(node, member, file) : Result::Ok();
}

// "p": the patches to this file's content, each from another content.
static Result ReadPatches(const JsonValue& node, const std::string& member, IndexedFile& file) {
  std::vector<JsonValue> listed;
  if (node.TypeOf("p") != JsonType::Array || node.Children("p", listed) < 0)
    return Result::Fail("file index: \"p\" is not a list", member);
  for (const JsonValue& item : listed) {
    StorePatch patch;
    if (item.TypeOf() != JsonType::Object || item.TypeOf("f") != JsonType::String ||
        item.TypeOf("m") != JsonType::String || item.TypeOf("h") != JsonType::String)
      return Result::Fail("file index: a patch without \"f\", \"m\" or \"h\"", member);
    patch.from = item.GetText("f");
    patch.fromMd5 = item.GetText("m");
    patch.sha256 = item.GetText("h");
    if (!IsLowerHex(patch.from, kSha256Digits) || !IsLowerHex(patch.fromMd5, kMd5Digits) ||
        !IsLowerHex(patch.sha256, kSha256Digits) || patch.from == file.content.sha256)
      return Result::Fail("file index: a patch's \"f\", \"m\" or \"h\" refused", member);
    if (Result r = ReadSize(item, "s", member, patch.fromSize); !r) return r;
    if (Result r = ReadSize(item, "z", member, patch.size); !r) return r;
    patch.name = PatchName(patch.from, file.content.sha256);
    for (const StorePatch& other : file.patches)
      if (other.from == patch.from) return Result::Fail("file index: a patch listed twice", member);
    file.patches.push_back(std::move(patch));
  }
  return Result::Ok();
}

Result ParseFileIndex(std::string_view text, FileIndex& index, IndexManifest manifest) {
  index = FileIndex();
  JsonValue doc;
  if (text.empty() || !doc.Parse(text) || doc.TypeOf() != JsonType::Object) return Result::Fail("file index: not JSON");
  FileIndex read;
  if (doc.TypeOf("time") != JsonType::String) return Result::Fail("file index: no \"time\"");
  read.time = doc.GetText("time");
  const bool optional = manifest == IndexManifest::kOptional && !doc.Exists("manifest");
  if (!optional && doc.TypeOf("manifest") != JsonType::Object) return Result::Fail("file index: no \"manifest\"");
  if (!optional)
    if (Result r = ReadObject(doc.GetMember("", "manifest"), "manifest", read.manifest); !r) return r;
  if (doc.TypeOf("files") != JsonType::Object) return Result::Fail("file index: no \"files\"");
  std::vector<std::string> names;
  std::vector<JsonValue> children;
  doc.Keys("files", names);
  doc.Children("files", children);
  if (names.size() != children.size()) return Result::Fail("file index: \"files\" unreadable");
  for (size_t k = 0; k < names.size(); ++k) {
    // The manifest reader lower-cases member names; two that differ only in
    // case would be one entry there.
    const std::string member = LowerAscii(names[k]);
    if (!IsManifestMemberName(member)) return Result::Fail("file index: member name refused", names[k]);
    IndexedFile file;
    if (Result r = ReadFile(children[k], member, file); !r) return r;
    if (!read.files.emplace(member, std::move(file)).second)
      return Result::Fail("file index: member listed twice", member);
    read.order.push_back(member);
  }
  index = std::move(read);
  return Result::Ok();
}

static std::string ObjectText(const StoreObject& object) {
  return "\"s\":" + std::to_string(object.size) + ",\"h\":" + JsonQuoted(object.sha256) +
         ",\"o\":" + JsonQuoted(object.name) + ",\"z\":" + std::to_string(object.encodedSize);
}

// "p" of a file with patches, with its leading comma; nothing without.
static std::string PatchesText(const std::vector<StorePatch>& patches) {
  std::string out;
  for (const StorePatch& p : patches)
    out += std::string(out.empty() ? ",\"p\":[" : ",") + "{\"f\":" + JsonQuoted(p.from) +
           ",\"s\":" + std::to_string(p.fromSize) + ",\"m\":" + JsonQuoted(p.fromMd5) +
           ",\"z\":" + std::to_string(p.size) + ",\"h\":" + JsonQuoted(p.sha256) + "}";
  return out.empty() ? out : out + "]";
}

std::string FormatFileIndex(const FileIndex& index) {
  std::vector<const std::string*> members;
  std::map<std::string, bool> ordered;
  for (const std::string& member : index.order)
    if (index.files.count(member) && ordered.emplace(member, true).second) members.push_back(&member);
  for (const auto& [member, file] : index.files)
    if (!ordered.count(member)) members.push_back(&member);
  std::string out = "{\"time\":" + JsonQuoted(index.time) + ",\"files\":{";
  bool first = true;
  for (const std::string* member : members) {
    const IndexedFile& file = index.files.at(*member);
    out += first ? "\n" : ",\n";
    first = false;
    out += JsonQuoted(*member) + ":{\"n\":" + JsonQuoted(file.storedName) +
           ",\"s\":" + std::to_string(file.folder ? 0 : file.content.size) + ",\"m\":" + JsonQuoted(file.md5);
    if (!file.folder)
      out += ",\"h\":" + JsonQuoted(file.content.sha256) + ",\"o\":" + JsonQuoted(file.content.name) +
             ",\"z\":" + std::to_string(file.content.encodedSize) + PatchesText(file.patches);
    out += "}";
  }
  out += "}";
  if (!index.manifest.sha256.empty()) out += ",\n\"manifest\":{" + ObjectText(index.manifest) + "}";
  return out + "}";
}

Result CheckIndexAgainstManifest(const FileIndex& index, const std::string& manifestText) {
  Manifest manifest;
  if (!ParseManifest(manifestText, manifest)) return Result::Fail("manifest is not JSON");
  if (!manifest.unreadable.empty()) return Result::Fail("manifest member name refused", manifest.unreadable.front());
  std::map<std::string, bool> seen;
  for (const ManifestEntry& entry : manifest.entries) {
    const auto found = index.files.find(entry.id);
    if (found == index.files.end()) return Result::Fail("file index lacks a member of the manifest", entry.id);
    if (!seen.emplace(entry.id, true).second) return Result::Fail("manifest lists a member twice", entry.id);
    const IndexedFile& file = found->second;
    if (entry.Folder() != file.folder) return Result::Fail("file index and manifest disagree on the type", entry.id);
    if (file.md5 != entry.md5 || file.storedName != entry.StoredName())
      return Result::Fail("file index and manifest disagree on the content", entry.id);
  }
  if (seen.size() != index.files.size()) return Result::Fail("file index lists members the manifest has not");
  return Result::Ok();
}

std::string ObjectName(const std::string& sha256, bool encoded) {
  return encoded ? sha256 + names::kObjectEncodedExtension : sha256;
}

std::string PatchName(const std::string& from, const std::string& to) {
  return from + "-" + to + names::kPatchExtension;
}

bool ParsePatchName(std::string_view name, std::string* from, std::string* to) {
  const std::string_view extension = names::kPatchExtension;
  if (name.size() != 2 * kSha256Digits + 1 + extension.size() || name[kSha256Digits] != '-' ||
      name.substr(2 * kSha256Digits + 1) != extension || !IsLowerHex(name.substr(0, kSha256Digits), kSha256Digits) ||
      !IsLowerHex(name.substr(kSha256Digits + 1, kSha256Digits), kSha256Digits))
    return false;
  if (from) *from = std::string(name.substr(0, kSha256Digits));
  if (to) *to = std::string(name.substr(kSha256Digits + 1, kSha256Digits));
  return true;
}

bool ParseObjectName(std::string_view name, std::string* sha256, bool* encoded) {
  const std::string_view extension = names::kObjectEncodedExtension;
  const bool xz = name.size() == kSha256Digits + extension.size() && name.substr(kSha256Digits) == extension;
  if (!IsLowerHex(name.substr(0, kSha256Digits), kSha256Digits) || (name.size() != kSha256Digits && !xz))
    return false;
  if (sha256) *sha256 = std::string(name.substr(0, kSha256Digits));
  if (encoded) *encoded = xz;
  return true;
}

}  // namespace zir
