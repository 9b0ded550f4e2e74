// JSON documents: a tree of reference-counted nodes behind one handle class.
//
// Every document the installer handles goes through JsonValue: the page's
// messages, the package list and the file manifest from the download server,
// and the drive list handed to the page. Text inside the tree is UTF-16
// (char16_t, so the same code builds for Windows and for the host tools).
//
// Each operation that takes or gives text comes in two forms:
//   - the local form: std::string_view / std::string in GBK (code page 936,
//     whatever the system code page is);
//   - the UTF-16 form: std::u16string_view / std::u16string.
// The form is chosen by the type of the first text argument (usually the
// path): v.GetText("a.b") is local, v.GetText(u"a.b") is UTF-16. Only the
// local forms default their path, so v.Count() and v.ToJson() are the local
// forms on the held node itself.
//
// Paths (see json_path.h) name a node below the held node: "7z.[0]",
// "[0].list", "a\.b" (a member whose name holds a dot). The empty path names
// the held node. Reading methods never change the tree and give an empty
// result (empty text, 0, false, -1, empty handle) for a path that names
// nothing; writing methods (and CopyOf, Obtain) create what is missing and
// turn whatever stands in the way into the containers the path needs.
//
// Sharing is the rule: copying a handle shares the node; lookups (GetMember,
// ElementAt, ParentOf, Obtain, Children) share nodes of the tree. Values
// handed to storing methods are deep-copied first, so the caller's value is
// never shared with the tree. Nothing throws; failures are results.
//
// A tree is used by one thread at a time; reference counts are atomic, so
// handles may be copied and dropped on different threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zir {

// The kind code every node holds.
enum class JsonType : int32_t {
  Raw = -1,  // written out unchanged; also what TypeOf answers for a missing path
  Null = 0,
  Real = 1,
  Integer = 2,
  Bool = 3,
  String = 4,
  Array = 5,
  Object = 6,
};

// Parse error codes (the value Parse reports through its out argument).
enum JsonParseError : int32_t {
  kJsonOk = 0,
  kJsonNoRoot = -2,         // no root node, or the text is empty
  kJsonNoMemory = -3,       // a node or the parse stack could not be made or stored
  kJsonBadStructure = -4,   // container where no value may stand, missing/empty member name...
  kJsonUnterminated = -5,   // the text ended with containers still open
  kJsonBadToken = -6,       // not a literal, number or terminated string
};

// Writer defaults.
constexpr int32_t kJsonDefaultCapacity = 1024;  // bytes of the first output buffer

struct JsonNode;  // json_node.h; opaque to the program
class JsonValue;

// Sort's comparator: negative, 0 or positive, like strcmp.
using JsonComparator = int (*)(const JsonValue& a, const JsonValue& b, int32_t userValue);

class JsonValue {
 public:
  JsonValue() = default;
  // 1, 2: destroy releases the held node; copying shares it.
  ~JsonValue();
  JsonValue(const JsonValue& other);
  JsonValue& operator=(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(JsonValue&& other) noexcept;

  // 3, 4: a new empty Object root (the node held before is released); with a
  // text, the text is parsed into it and the answer is whether that worked.
  bool NewDocument();
  bool NewDocument(std::string_view text, bool decodeUnicode = false, int32_t* errorCode = nullptr,
                   int32_t* errorPosition = nullptr);
  bool NewDocument(std::u16string_view text, bool decodeUnicode = false, int32_t* errorCode = nullptr,
                   int32_t* errorPosition = nullptr);
  // 5-7
  void Release();
  JsonNode* Node() const;             // the held node, no reference added
  void Attach(JsonNode* node);        // shares `node`; nullptr leaves the handle as it was

  // 8-15: factories; the returned handle holds the only reference to a new root.
  JsonValue NewObject() const;
  JsonValue NewArray() const;
  JsonValue NewNull() const;
  JsonValue NewBool(bool value) const;
  JsonValue NewString(std::u16string_view text) const;
  JsonValue NewString(std::string_view text) const;
  JsonValue NewReal(double value) const;
  JsonValue NewInteger(int64_t value) const;

  // 16, 17: parses into the held root (an empty Object root is made first when
  // the handle holds nothing). True only for error code 0; the position is an
  // index in UTF-16 units (0 on success).
  bool Parse(std::u16string_view text, bool decodeUnicode = false, int32_t* errorCode = nullptr,
             int32_t* errorPosition = nullptr);
  bool Parse(std::string_view text, bool decodeUnicode = false, int32_t* errorCode = nullptr,
             int32_t* errorPosition = nullptr);

  // 18, 19: the node at `path` as JSON text; empty when the path names nothing.
  // `pretty` breaks objects into lines indented with tabs; `escape` escapes
  // names and strings; `initialCapacity` is the first buffer size in bytes.
  std::u16string ToJson(std::u16string_view path, bool pretty = false, bool escape = true,
                        int32_t initialCapacity = kJsonDefaultCapacity) const;
  std::string ToJson(std::string_view path = {}, bool pretty = false, bool escape = true,
                     int32_t initialCapacity = kJsonDefaultCapacity) const;

  // 20-26
  JsonType TypeOf(std::string_view path = {}) const;
  JsonType TypeOf(std::u16string_view path) const;
  JsonValue ParentOf(std::string_view path = {}) const;
  JsonValue ParentOf(std::u16string_view path) const;
  int32_t Count(std::string_view path = {}) const;
  int32_t Count(std::u16string_view path) const;
  void Detach();  // the held node leaves its container; the handle keeps it

  // 27-32
  bool RemoveKey(std::u16string_view path, std::u16string_view name);
  bool RemoveKey(std::string_view path, std::string_view name);
  bool RemoveAt(std::string_view path, int32_t index);
  bool RemoveAt(std::u16string_view path, int32_t index);
  bool Clear(std::string_view path = {});
  bool Clear(std::u16string_view path);

  // 33-38
  bool SetMember(std::string_view path, std::string_view name, const JsonValue& value);
  bool SetMember(std::u16string_view path, std::u16string_view name, const JsonValue& value);
  JsonValue GetMember(std::string_view path, std::string_view name) const;
  JsonValue GetMember(std::u16string_view path, std::u16string_view name) const;
  std::u16string KeyOf(std::u16string_view path) const;
  std::string KeyOf(std::string_view path = {}) const;

  // 39-46
  bool Append(std::string_view path, const JsonValue& value);
  bool Append(std::u16string_view path, const JsonValue& value);
  bool InsertAt(std::string_view path, int32_t index, const JsonValue& value);
  bool InsertAt(std::u16string_view path, int32_t index, const JsonValue& value);
  JsonValue ElementAt(std::string_view path, int32_t index) const;
  JsonValue ElementAt(std::u16string_view path, int32_t index) const;
  bool SetAt(std::string_view path, int32_t index, const JsonValue& value);
  bool SetAt(std::u16string_view path, int32_t index, const JsonValue& value);

  // 47-54
  bool Exists(std::u16string_view path) const;
  bool Exists(std::string_view path = {}) const;
  JsonValue Obtain(std::string_view path = {});
  JsonValue Obtain(std::u16string_view path);
  bool MakeObject(std::string_view path = {});
  bool MakeObject(std::u16string_view path);
  bool MakeArray(std::string_view path = {});
  bool MakeArray(std::u16string_view path);

  // 55-66: setters; each drops what the node held first.
  bool SetString(std::string_view path, std::string_view text);
  bool SetString(std::u16string_view path, std::u16string_view text);
  bool SetNull(std::u16string_view path);
  bool SetNull(std::string_view path = {});
  bool SetBool(std::u16string_view path, bool value);
  bool SetBool(std::string_view path, bool value);
  bool SetReal(std::u16string_view path, double value);
  bool SetReal(std::string_view path, double value);
  bool SetInteger(std::u16string_view path, int64_t value);
  bool SetInteger(std::string_view path, int64_t value);
  bool SetInt32(std::u16string_view path, int32_t value);
  bool SetInt32(std::string_view path, int32_t value);

  // 67-78: readers.
  std::string LiteralOf(std::string_view path = {}) const;
  std::u16string LiteralOf(std::u16string_view path) const;
  std::string GetText(std::string_view path = {}) const;
  std::u16string GetText(std::u16string_view path) const;
  bool GetBool(std::u16string_view path) const;
  bool GetBool(std::string_view path = {}) const;
  double GetReal(std::u16string_view path) const;
  double GetReal(std::string_view path = {}) const;
  int64_t GetInteger(std::u16string_view path) const;
  int64_t GetInteger(std::string_view path = {}) const;
  int32_t GetInt32(std::u16string_view path) const;
  int32_t GetInt32(std::string_view path = {}) const;

  // 79-86: member names in order; handles sharing the children; deep copies.
  int32_t Keys(std::u16string_view path, std::vector<std::u16string>& names) const;
  int32_t Keys(std::string_view path, std::vector<std::string>& names) const;
  int32_t Children(std::u16string_view path, std::vector<JsonValue>& children) const;
  int32_t Children(std::string_view path, std::vector<JsonValue>& children) const;
  int32_t ChildCopies(std::u16string_view path, std::vector<JsonValue>& copies) const;
  int32_t ChildCopies(std::string_view path, std::vector<JsonValue>& copies) const;
  JsonValue CopyOf(std::u16string_view path);
  JsonValue CopyOf(std::string_view path = {});

  // 87-96: ordering and merging.
  bool SortKeys(std::u16string_view path, bool descending = false);
  bool SortKeys(std::string_view path = {}, bool descending = false);
  void Sort(std::u16string_view path, JsonComparator comparator, int32_t userValue = 0);
  void Sort(std::string_view path, JsonComparator comparator, int32_t userValue = 0);
  bool MergeText(std::u16string_view path, std::u16string_view text, bool decodeUnicode = false,
                 bool addNew = false);
  bool MergeText(std::string_view path, std::string_view text, bool decodeUnicode = false,
                 bool addNew = false);
  bool MergeObject(std::string_view path, const JsonValue& value);
  bool AppendAll(std::string_view path, const JsonValue& value);
  bool InsertMember(std::u16string_view path, int32_t position, std::u16string_view name,
                    const JsonValue& value);
  bool InsertMember(std::string_view path, int32_t position, std::string_view name,
                    const JsonValue& value);

  // Convenience for callers: does the handle hold a node?
  explicit operator bool() const { return node_ != nullptr; }

 private:
  explicit JsonValue(JsonNode* adopted) : node_(adopted) {}  // takes over one reference
  JsonNode* node_ = nullptr;
};

}  // namespace zir
