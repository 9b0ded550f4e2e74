// The file index reader over the installer's JSON library.
#include "engine/store/file_index.h"

#include <cmath>
#include <vector>

#include "json_value.h"
#include "text.h"

namespace zir {

constexpr size_t kSha256Digits = 64;
constexpr size_t kMd5Digits = 32;

static Result ReadObject(const JsonValue& node, const std::string& what, StoreObject& object);
static Result ReadSize(const JsonValue& node, const char* key, const std::string& what, uint64_t& size);
static Result ReadFile(const JsonValue& node, const std::string& member, IndexedFile& file);
static Result ReadPatches(const JsonValue& node, const std::string& member, IndexedFile& file);
static bool IsMemberName(const std::string& name);
static bool IsStoredName(const std::string& name);

bool IsLowerHex(std::string_view text, size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A member name becomes the first segment of the manifest reader's key
// paths: the characters a path gives meaning to cannot stand in it.
static bool IsMemberName(const std::string& name) {
  if (name.empty() || name.find_first_of(".[]\\") != std::string::npos) return false;
  for (unsigned char c : name)
    if (c < 0x20) return false;
  return true;
}

// md5 + ex names one file in temp\: a plain name, nothing a path could
// climb out with.
static bool IsStoredName(const std::string& name) {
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
  if (object.name != object.sha256 && object.name != object.sha256 + names::kObjectEncodedExtension)
    return Result::Fail("file index: object name refused", what);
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
    patch.name = patch.from + "-" + file.content.sha256 + names::kPatchExtension;
    for (const StorePatch& other : file.patches)
      if (other.from == patch.from) return Result::Fail("file index: a patch listed twice", member);
    file.patches.push_back(std::move(patch));
  }
  return Result::Ok();
}

Result ParseFileIndex(std::string_view text, FileIndex& index) {
  index = FileIndex();
  JsonValue doc;
  if (text.empty() || !doc.Parse(text) || doc.TypeOf() != JsonType::Object) return Result::Fail("file index: not JSON");
  FileIndex read;
  if (doc.TypeOf("time") != JsonType::String) return Result::Fail("file index: no \"time\"");
  read.time = doc.GetText("time");
  if (doc.TypeOf("manifest") != JsonType::Object) return Result::Fail("file index: no \"manifest\"");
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
    if (!IsMemberName(member)) return Result::Fail("file index: member name refused", names[k]);
    IndexedFile file;
    if (Result r = ReadFile(children[k], member, file); !r) return r;
    if (!read.files.emplace(member, std::move(file)).second)
      return Result::Fail("file index: member listed twice", member);
  }
  index = std::move(read);
  return Result::Ok();
}

}  // namespace zir
