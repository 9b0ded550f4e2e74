// JsonValue: the handle, its factories, parsing and writing.
#include "json_value.h"

#include "json_node.h"
#include "json_parser.h"
#include "json_resolve.h"
#include "json_text.h"
#include "json_writer.h"

namespace zir {

// Implements a handle that owns one reference to a node and moves JSON text into and out of the
// tree behind it. Factories pass each fresh node through Adopt, which leaves the handle with the
// sole reference. Parsing makes a root if none is held, cuts the text at its first NUL and picks
// the ASCII or the UTF-16 parser. Writing resolves a path and hands the node found to the writer.
static JsonValue Adopt(JsonNode* made);
static std::u16string_view UpToNul(std::u16string_view text);
static bool IsAscii(std::string_view text);

JsonValue::~JsonValue() { Release(); }

JsonValue::JsonValue(const JsonValue& other) : node_(other.node_) {
  if (node_) node_->AddRef();
}

// Attach ignores nullptr, so an empty source has to go through Release for this handle to become
// empty too.
JsonValue& JsonValue::operator=(const JsonValue& other) {
  // Attach adds the new reference before dropping the old: self-assignment is safe.
  if (other.node_)
    Attach(other.node_);
  else
    Release();
  return *this;
}

// The reference changes hands without touching the count; the emptied source then has nothing to
// release.
JsonValue::JsonValue(JsonValue&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  // Without this test a self-move would release the node and leave the handle empty.
  if (this != &other) {
    Release();
    node_ = other.node_;
    other.node_ = nullptr;
  }
  return *this;
}

bool JsonValue::NewDocument() {
  // The new root is made before the old one is dropped, so a failure here leaves the held node in
  // place.
  JsonNode* root = MakeObjectNode();
  if (!root) return false;
  Release();
  node_ = root;
  return true;
}

bool JsonValue::NewDocument(std::string_view text, bool decodeUnicode, int32_t* errorCode, int32_t* errorPosition) {
  if (!NewDocument()) {
    if (errorCode) *errorCode = kJsonNoMemory;
    if (errorPosition) *errorPosition = 0;
    return false;
  }
  // By now the previous root has been let go: a text that fails to parse leaves the handle on the
  // new, empty root.
  return Parse(text, decodeUnicode, errorCode, errorPosition);
}

bool JsonValue::NewDocument(std::u16string_view text, bool decodeUnicode, int32_t* errorCode,
                            int32_t* errorPosition) {
  if (!NewDocument()) {
    if (errorCode) *errorCode = kJsonNoMemory;
    if (errorPosition) *errorPosition = 0;
    return false;
  }
  return Parse(text, decodeUnicode, errorCode, errorPosition);
}

void JsonValue::Release() {
  JsonNode* held = node_;
  // Cleared before the count drops, so the handle does not point at a node it has given up, and a
  // second call does nothing.
  node_ = nullptr;
  if (held) held->Release();
}

JsonNode* JsonValue::Node() const { return node_; }

void JsonValue::Attach(JsonNode* node) {
  if (!node) return;
  // The order matters when `node` is the one already held: a count of 1 goes to 2 and back to 1,
  // where releasing first would take it to 0.
  node->AddRef();
  JsonNode* before = node_;
  node_ = node;
  if (before) before->Release();
}

// Factories: every node is made on the process heap.
JsonValue JsonValue::NewObject() const { return Adopt(MakeObjectNode()); }
JsonValue JsonValue::NewArray() const { return Adopt(MakeArrayNode()); }
JsonValue JsonValue::NewNull() const { return Adopt(MakeNullNode()); }
JsonValue JsonValue::NewBool(bool value) const { return Adopt(MakeBoolNode(value)); }
JsonValue JsonValue::NewString(std::u16string_view text) const {
  return Adopt(MakeStringNode(text.data(), text.size()));
}
JsonValue JsonValue::NewString(std::string_view text) const {
  const std::u16string wide = JsonLocalToWide(text);
  return Adopt(MakeStringNode(wide.data(), wide.size()));
}
JsonValue JsonValue::NewReal(double value) const { return Adopt(MakeRealNode(value)); }
JsonValue JsonValue::NewInteger(int64_t value) const { return Adopt(MakeIntegerNode(value)); }

bool JsonValue::Parse(std::u16string_view text, bool decodeUnicode, int32_t* errorCode, int32_t* errorPosition) {
  if (!node_ && !NewDocument()) {
    if (errorCode) *errorCode = kJsonNoMemory;
    if (errorPosition) *errorPosition = 0;
    return false;
  }
  text = UpToNul(text);
  // The held node is filled in place, so other handles sharing it see the new content, or the
  // empty root after a failure.
  const JsonParseResult result = ParseJsonText(node_, text.data(), text.size(), decodeUnicode);
  if (errorCode) *errorCode = result.code;
  if (errorPosition) *errorPosition = result.position;
  return result.code == kJsonOk;
}

bool JsonValue::Parse(std::string_view text, bool decodeUnicode, int32_t* errorCode, int32_t* errorPosition) {
  const size_t nul = text.find('\0');
  // Cutting first keeps bytes behind the NUL from forcing an otherwise ASCII text through the
  // conversion below.
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  if (!IsAscii(text)) return Parse(std::u16string_view(JsonLocalToWide(text)), decodeUnicode, errorCode, errorPosition);
  // Package lists are mostly ASCII: those are read as they are, without a UTF-16 copy.
  if (!node_ && !NewDocument()) {
    if (errorCode) *errorCode = kJsonNoMemory;
    if (errorPosition) *errorPosition = 0;
    return false;
  }
  // One ASCII byte is one UTF-16 unit, so the reported position is already the index callers
  // expect.
  const JsonParseResult result = ParseAsciiJsonText(node_, text.data(), text.size(), decodeUnicode);
  if (errorCode) *errorCode = result.code;
  if (errorPosition) *errorPosition = result.position;
  return result.code == kJsonOk;
}

std::u16string JsonValue::ToJson(std::u16string_view path, bool pretty, bool escape, int32_t initialCapacity) const {
  return WriteJson(ResolveForReading(node_, JsonPath(path)), pretty, escape, initialCapacity);
}

std::string JsonValue::ToJson(std::string_view path, bool pretty, bool escape, int32_t initialCapacity) const {
  return JsonWideToLocal(WriteJson(ResolveForReading(node_, JsonPath(path)), pretty, escape, initialCapacity));
}

// A new handle on a node just made: the handle takes its own reference and
// the maker's is given up, so the handle holds the only one.
static JsonValue Adopt(JsonNode* made) {
  JsonValue value;
  // A node that could not be made gives an empty handle, which callers can detect with operator
  // bool.
  if (!made) return value;
  value.Attach(made);
  made->Release();
  return value;
}

static bool IsAscii(std::string_view text) {
  unsigned char any = 0;
  // ORing keeps the top bit once a byte has set it: 0x41 | 0xC4 is 0xC5, so the text is not ASCII.
  // An empty text stays at 0 and counts as ASCII.
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

static std::u16string_view UpToNul(std::u16string_view text) {
  const size_t nul = text.find(u'\0');
  return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

}  // namespace zir
