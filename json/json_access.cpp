// JsonValue's path-based methods: reading, setting, restructuring, sorting
// and merging. Each local-text form converts (GBK, code page 936) and shares
// the UTF-16 form's work.
#include <cmath>
#include <utility>

#include "json_node.h"
#include "json_parser.h"
#include "json_resolve.h"
#include "json_stack.h"
#include "json_text.h"
#include "json_value.h"

namespace zir {

constexpr double kTrueThreshold = 0.0000001;  // a Real reads as true above this magnitude
constexpr size_t kSortStackInitial = 64;
constexpr size_t kMergeStackInitial = 64;

// Share gives a new handle on a node that already lives in a tree, so changes made through that
// handle show in the tree. Adopt is for a node just made, whose creation reference would otherwise
// be left over. Mixing them up leaks a copy or drops a reference the tree still needs.
static JsonValue Share(JsonNode* node);
static JsonValue Adopt(JsonNode* made);
static std::u16string Wide(std::string_view local) { return JsonLocalToWide(local); }
static std::string Local(std::u16string_view wide) { return JsonWideToLocal(wide); }

// Both resolvers can give null, so a caller either tests the result or hands it to a helper that
// has to accept null. Read also serves SortKeysAt and SortAt, which reorder children but need no
// new node; CopyOf, on the other hand, resolves through Write.
static JsonNode* Read(JsonNode* root, const JsonPath& path) { return ResolveForReading(root, path); }
static JsonNode* Write(JsonNode* root, const JsonPath& path) { return ResolveForWriting(root, path); }

static std::u16string TextOf(const JsonNode* node);
static bool RemoveKeyAt(JsonNode* root, const JsonPath& path, std::u16string_view name);
static bool SetMemberAt(JsonNode* root, const JsonPath& path, std::u16string_view name, const JsonNode* value);
static bool InsertMemberAtPath(JsonNode* root, const JsonPath& path, int32_t position, std::u16string_view name,
                               const JsonNode* value);
static bool AppendAt(JsonNode* root, const JsonPath& path, const JsonNode* value);
static bool InsertAtPath(JsonNode* root, const JsonPath& path, int32_t index, const JsonNode* value);
static bool SetAtPath(JsonNode* root, const JsonPath& path, int32_t index, const JsonNode* value);
static JsonValue ElementAtPath(JsonNode* root, const JsonPath& path, int32_t index);
static bool ExistsAt(JsonNode* root, const JsonPath& path);
static int32_t ChildrenAt(JsonNode* root, const JsonPath& path, std::vector<JsonValue>& out, bool copies);
static bool SortKeysAt(JsonNode* root, const JsonPath& path, bool descending);
static void SortAt(JsonNode* root, const JsonPath& path, JsonComparator comparator, int32_t userValue);
static bool MergeTextAt(JsonNode* root, const JsonPath& path, std::u16string_view text, bool decodeUnicode,
                        bool addNew);
static bool MergeNodes(JsonNode* target, const JsonNode* source, bool addNew);
static bool ReplaceByCopy(JsonNode* target, const JsonNode* source);
// Declared ahead because the two sorting helpers use it before its body. `compare` answers like a
// three-way comparison: above zero when the first item belongs after the second, zero when either
// order will do, below zero otherwise.
template <typename Compare>
static void QuickSort(JsonNode** items, int32_t count, Compare compare);

// ------------------------------------------------------------ 20-26

JsonType JsonValue::TypeOf(std::string_view path) const { return TypeOf(Wide(path)); }
JsonType JsonValue::TypeOf(std::u16string_view path) const {
  const JsonNode* node = Read(node_, JsonPath(path));
  // A path that leads nowhere answers Raw, so this result alone does not prove that a node is
  // there; Exists tells the two apart for a path with segments.
  return node ? static_cast<JsonType>(node->type) : JsonType::Raw;
}

JsonValue JsonValue::ParentOf(std::string_view path) const { return ParentOf(Wide(path)); }
JsonValue JsonValue::ParentOf(std::u16string_view path) const {
  const JsonNode* node = Read(node_, JsonPath(path));
  // The parent comes back as a live handle, not a copy. An unresolved path gives an empty
  // JsonValue.
  return node ? Share(node->parent) : JsonValue();
}

int32_t JsonValue::Count(std::string_view path) const { return Count(Wide(path)); }
// The result of Read is not tested here, so ChildCount must keep accepting null.
int32_t JsonValue::Count(std::u16string_view path) const { return ChildCount(Read(node_, JsonPath(path))); }

void JsonValue::Detach() { DetachNode(node_); }

// ------------------------------------------------------------ 27-32

bool JsonValue::RemoveKey(std::u16string_view path, std::u16string_view name) {
  return RemoveKeyAt(node_, JsonPath(path), name);
}
bool JsonValue::RemoveKey(std::string_view path, std::string_view name) {
  // JsonPath is built directly from the local text here, so only the name has to be converted
  // before the two forms meet in RemoveKeyAt.
  return RemoveKeyAt(node_, JsonPath(path), Wide(name));
}

bool JsonValue::RemoveAt(std::string_view path, int32_t index) { return RemoveAt(Wide(path), index); }
bool JsonValue::RemoveAt(std::u16string_view path, int32_t index) {
  JsonNode* node = Write(node_, JsonPath(path));
  // The type is tested first, so an index is not applied to an object's members; on anything but
  // an array the answer is false.
  return node && node->type == JsonType::Array && RemoveElementAt(node, index);
}

bool JsonValue::Clear(std::string_view path) { return Clear(Wide(path)); }
bool JsonValue::Clear(std::u16string_view path) {
  JsonNode* node = Write(node_, JsonPath(path));
  if (!node) return false;
  ClearNode(node);
  return true;
}

// ------------------------------------------------------------ 33-38

bool JsonValue::SetMember(std::string_view path, std::string_view name, const JsonValue& value) {
  // The value's node is only read: SetMemberAt stores a deep copy, so later changes to `value` do
  // not reach this tree.
  return SetMemberAt(node_, JsonPath(path), Wide(name), value.node_);
}
bool JsonValue::SetMember(std::u16string_view path, std::u16string_view name, const JsonValue& value) {
  return SetMemberAt(node_, JsonPath(path), name, value.node_);
}

JsonValue JsonValue::GetMember(std::string_view path, std::string_view name) const {
  return GetMember(Wide(path), Wide(name));
}
JsonValue JsonValue::GetMember(std::u16string_view path, std::u16string_view name) const {
  // The member itself is shared, not copied, so setting something through the result changes this
  // tree. FindMember gets the null of an unresolved path, which it has to accept.
  return Share(FindMember(Read(node_, JsonPath(path)), name));
}

std::u16string JsonValue::KeyOf(std::u16string_view path) const {
  const JsonNode* node = Read(node_, JsonPath(path));
  // The key is copied into an owned string because TextView only gives a view of text that belongs
  // to the node.
  return node ? std::u16string(TextView(node->key)) : std::u16string();
}
std::string JsonValue::KeyOf(std::string_view path) const { return Local(KeyOf(Wide(path))); }

// ------------------------------------------------------------ 39-46

bool JsonValue::Append(std::string_view path, const JsonValue& value) {
  return AppendAt(node_, JsonPath(path), value.node_);
}
bool JsonValue::Append(std::u16string_view path, const JsonValue& value) {
  return AppendAt(node_, JsonPath(path), value.node_);
}

bool JsonValue::InsertAt(std::string_view path, int32_t index, const JsonValue& value) {
  return InsertAtPath(node_, JsonPath(path), index, value.node_);
}
bool JsonValue::InsertAt(std::u16string_view path, int32_t index, const JsonValue& value) {
  return InsertAtPath(node_, JsonPath(path), index, value.node_);
}

JsonValue JsonValue::ElementAt(std::string_view path, int32_t index) const {
  return ElementAtPath(node_, JsonPath(path), index);
}
JsonValue JsonValue::ElementAt(std::u16string_view path, int32_t index) const {
  return ElementAtPath(node_, JsonPath(path), index);
}

bool JsonValue::SetAt(std::string_view path, int32_t index, const JsonValue& value) {
  return SetAtPath(node_, JsonPath(path), index, value.node_);
}
bool JsonValue::SetAt(std::u16string_view path, int32_t index, const JsonValue& value) {
  return SetAtPath(node_, JsonPath(path), index, value.node_);
}

// ------------------------------------------------------------ 47-54

bool JsonValue::Exists(std::u16string_view path) const { return ExistsAt(node_, JsonPath(path)); }
bool JsonValue::Exists(std::string_view path) const { return ExistsAt(node_, JsonPath(path)); }

JsonValue JsonValue::Obtain(std::string_view path) { return Obtain(Wide(path)); }
// Resolves the way the setters do and returns a handle on the node in the tree, where CopyOf
// returns a separate one.
JsonValue JsonValue::Obtain(std::u16string_view path) { return Share(Write(node_, JsonPath(path))); }

bool JsonValue::MakeObject(std::string_view path) { return MakeObject(Wide(path)); }
// A null from Write goes straight on, here and in MakeArray and the scalar setters, so the convert
// and set functions of the node layer must go on accepting null.
bool JsonValue::MakeObject(std::u16string_view path) { return ConvertToObject(Write(node_, JsonPath(path))); }

bool JsonValue::MakeArray(std::string_view path) { return MakeArray(Wide(path)); }
bool JsonValue::MakeArray(std::u16string_view path) { return ConvertToArray(Write(node_, JsonPath(path))); }

// ------------------------------------------------------------ 55-66

bool JsonValue::SetString(std::string_view path, std::string_view text) { return SetString(Wide(path), Wide(text)); }
bool JsonValue::SetString(std::u16string_view path, std::u16string_view text) {
  return SetNodeString(Write(node_, JsonPath(path)), text.data(), text.size());
}

bool JsonValue::SetNull(std::u16string_view path) { return SetNodeNull(Write(node_, JsonPath(path))); }
bool JsonValue::SetNull(std::string_view path) { return SetNull(Wide(path)); }

bool JsonValue::SetBool(std::u16string_view path, bool value) {
  return SetNodeBool(Write(node_, JsonPath(path)), value);
}
bool JsonValue::SetBool(std::string_view path, bool value) { return SetBool(Wide(path), value); }

bool JsonValue::SetReal(std::u16string_view path, double value) {
  return SetNodeReal(Write(node_, JsonPath(path)), value);
}
bool JsonValue::SetReal(std::string_view path, double value) { return SetReal(Wide(path), value); }

bool JsonValue::SetInteger(std::u16string_view path, int64_t value) {
  return SetNodeInteger(Write(node_, JsonPath(path)), value);
}
bool JsonValue::SetInteger(std::string_view path, int64_t value) { return SetInteger(Wide(path), value); }

bool JsonValue::SetInt32(std::u16string_view path, int32_t value) {
  // There is no separate 32-bit kind of node: the number is widened and stored as an Integer, the
  // same as SetInteger does, and GetInt32 reads it back unchanged.
  return SetNodeInteger(Write(node_, JsonPath(path)), static_cast<int64_t>(value));
}
bool JsonValue::SetInt32(std::string_view path, int32_t value) { return SetInt32(Wide(path), value); }

// ------------------------------------------------------------ 67-78

std::string JsonValue::LiteralOf(std::string_view path) const { return Local(LiteralOf(Wide(path))); }
std::u16string JsonValue::LiteralOf(std::u16string_view path) const {
  const JsonNode* node = Read(node_, JsonPath(path));
  return node ? LiteralOfNode(node) : std::u16string();
}

std::string JsonValue::GetText(std::string_view path) const { return Local(GetText(Wide(path))); }
std::u16string JsonValue::GetText(std::u16string_view path) const { return TextOf(Read(node_, JsonPath(path))); }

bool JsonValue::GetBool(std::u16string_view path) const {
  const JsonNode* node = Read(node_, JsonPath(path));
  if (!node) return false;
  // Only numbers and booleans can read as true. Text is not parsed here, unlike in GetReal and
  // GetInteger, so the string "true" or "1" reads as false.
  switch (node->type) {
    // The magnitude decides, so -0.5 is true and 0.00000005 is false. NaN is false too, since a
    // comparison with it fails.
    case JsonType::Real: return std::fabs(RealValue(node)) > kTrueThreshold;
    case JsonType::Integer: return IntegerValue(node) != 0;
    case JsonType::Bool: return node->payload.boolean != 0;
    default: return false;
  }
}
bool JsonValue::GetBool(std::string_view path) const { return GetBool(Wide(path)); }

double JsonValue::GetReal(std::u16string_view path) const {
  const JsonNode* node = Read(node_, JsonPath(path));
  if (!node) return 0.0;
  switch (node->type) {
    case JsonType::Real: return RealValue(node);
    case JsonType::Integer: return static_cast<double>(IntegerValue(node));
    case JsonType::Bool: return node->payload.boolean ? 1.0 : 0.0;
    case JsonType::String: {
      // StringView may answer with a view into this buffer, so it has to live until the number has
      // been read; a temporary would leave the view dangling.
      std::u16string scratch;
      return ReadDouble(StringView(node->payload.string, scratch));
    }
    default: return 0.0;
  }
}
double JsonValue::GetReal(std::string_view path) const { return GetReal(Wide(path)); }

int64_t JsonValue::GetInteger(std::u16string_view path) const {
  const JsonNode* node = Read(node_, JsonPath(path));
  if (!node) return 0;
  switch (node->type) {
    case JsonType::Real: return TruncateToInt64(RealValue(node));
    case JsonType::Integer: return IntegerValue(node);
    case JsonType::Bool: return node->payload.boolean ? 1 : 0;
    case JsonType::String: {
      std::u16string scratch;
      return ReadInt64(StringView(node->payload.string, scratch));
    }
    default: return 0;
  }
}
int64_t JsonValue::GetInteger(std::string_view path) const { return GetInteger(Wide(path)); }

int32_t JsonValue::GetInt32(std::u16string_view path) const {
  const JsonNode* node = Read(node_, JsonPath(path));
  if (!node) return 0;
  switch (node->type) {
    case JsonType::Real: {
      // Truncated toward zero; beyond the 32-bit range it stops at the limit.
      const int64_t wide = TruncateToInt64(RealValue(node));
      // The clamp needs the 64-bit value first: 3000000000.0 becomes the integer 3000000000, is
      // above INT32_MAX and gives 2147483647; -5000000000.0 gives -2147483648.
      return wide > INT32_MAX ? INT32_MAX : wide < INT32_MIN ? INT32_MIN : static_cast<int32_t>(wide);
    }
    // Integers wrap where reals clamp: only the low 32 bits are kept, so 4294967297 reads as 1.
    // Going through the unsigned type keeps the cut well defined.
    case JsonType::Integer: return static_cast<int32_t>(static_cast<uint32_t>(IntegerValue(node)));
    case JsonType::Bool: return node->payload.boolean ? 1 : 0;
    case JsonType::String: {
      std::u16string scratch;
      return ReadInt32(StringView(node->payload.string, scratch));
    }
    default: return 0;
  }
}
int32_t JsonValue::GetInt32(std::string_view path) const { return GetInt32(Wide(path)); }

// ------------------------------------------------------------ 79-86

int32_t JsonValue::Keys(std::u16string_view path, std::vector<std::u16string>& names) const {
  const JsonNode* node = Read(node_, JsonPath(path));
  if (!node || node->type != JsonType::Object) return 0;
  int32_t count = 0;
  JsonNode** members = ChildLinks(node, &count);
  // Cleared only once the path is known to be an object, so a failed call leaves the caller's list
  // as it was. Go by the returned count, not by the list's size.
  names.clear();
  for (int32_t i = 0; i < count; ++i) names.emplace_back(TextView(members[i]->key));
  return count;
}
int32_t JsonValue::Keys(std::string_view path, std::vector<std::string>& names) const {
  std::vector<std::u16string> wide;
  const int32_t count = Keys(Wide(path), wide);
  // With no names the caller's vector is not touched, so after a 0 it may still hold the names of
  // an earlier call.
  if (!count) return 0;
  names.clear();
  for (const std::u16string& name : wide) names.push_back(Local(name));
  return count;
}

int32_t JsonValue::Children(std::u16string_view path, std::vector<JsonValue>& children) const {
  // `false` asks for handles on the real children, `true` in ChildCopies for independent deep
  // copies. Editing a result changes the tree only in the first case.
  return ChildrenAt(node_, JsonPath(path), children, false);
}
int32_t JsonValue::Children(std::string_view path, std::vector<JsonValue>& children) const {
  return ChildrenAt(node_, JsonPath(path), children, false);
}
int32_t JsonValue::ChildCopies(std::u16string_view path, std::vector<JsonValue>& copies) const {
  return ChildrenAt(node_, JsonPath(path), copies, true);
}
int32_t JsonValue::ChildCopies(std::string_view path, std::vector<JsonValue>& copies) const {
  return ChildrenAt(node_, JsonPath(path), copies, true);
}

// DeepCopy returns a node that nobody else holds, so Adopt, not Share, must wrap it. If no copy
// could be made the result is an empty JsonValue.
JsonValue JsonValue::CopyOf(std::u16string_view path) { return Adopt(DeepCopy(Write(node_, JsonPath(path)))); }
JsonValue JsonValue::CopyOf(std::string_view path) { return CopyOf(Wide(path)); }

// ------------------------------------------------------------ 87-96

bool JsonValue::SortKeys(std::u16string_view path, bool descending) {
  return SortKeysAt(node_, JsonPath(path), descending);
}
bool JsonValue::SortKeys(std::string_view path, bool descending) {
  return SortKeysAt(node_, JsonPath(path), descending);
}

void JsonValue::Sort(std::u16string_view path, JsonComparator comparator, int32_t userValue) {
  SortAt(node_, JsonPath(path), comparator, userValue);
}
void JsonValue::Sort(std::string_view path, JsonComparator comparator, int32_t userValue) {
  SortAt(node_, JsonPath(path), comparator, userValue);
}

bool JsonValue::MergeText(std::u16string_view path, std::u16string_view text, bool decodeUnicode, bool addNew) {
  return MergeTextAt(node_, JsonPath(path), text, decodeUnicode, addNew);
}
bool JsonValue::MergeText(std::string_view path, std::string_view text, bool decodeUnicode, bool addNew) {
  return MergeTextAt(node_, JsonPath(path), Wide(text), decodeUnicode, addNew);
}

bool JsonValue::MergeObject(std::string_view path, const JsonValue& value) {
  // The kind of `value` is tested before the target is resolved or converted, so a wrong argument
  // leaves this tree as it was.
  if (!value.node_ || value.node_->type != JsonType::Object) return false;
  JsonNode* target = Write(node_, JsonPath(path));
  if (!ConvertToObject(target)) return false;
  // All copies first: the value may be the target itself or lie inside it.
  std::vector<JsonValue> copies;
  // The empty path stands for the value's own node.
  ChildrenAt(value.node_, JsonPath(std::u16string_view()), copies, true);
  std::vector<std::u16string> names;
  // Copies and names are both read from the same member table in its order, so copies[i] belongs
  // to names[i]. Nothing may change that table between the two calls.
  value.Keys(std::u16string_view(), names);
  bool all = true;
  for (size_t i = 0; i < copies.size() && i < names.size(); ++i) {
    JsonNode* copy = copies[i].Node();
    if (!copy) {
      all = false;
      continue;
    }
    copy->AddRef();  // the table takes its own reference
    // The store comes before `&& all` so that it still runs after an earlier failure: one bad
    // member makes the answer false but does not keep the later ones out.
    all = StoreMember(target, names[i], copy) && all;
  }
  return all;
}

bool JsonValue::AppendAll(std::string_view path, const JsonValue& value) {
  if (!value.node_ || value.node_->type != JsonType::Array) return false;
  JsonNode* target = Write(node_, JsonPath(path));
  if (!ConvertToArray(target)) return false;
  std::vector<JsonValue> copies;
  // Taking the copies first also makes appending an array to itself end: [1,2] gives two copies
  // and becomes [1,2,1,2], where a loop over the live children would keep finding the ones it had
  // just added.
  ChildrenAt(value.node_, JsonPath(std::u16string_view()), copies, true);
  bool all = true;
  for (JsonValue& copy : copies) {
    JsonNode* node = copy.Node();
    if (!node) {
      all = false;
      continue;
    }
    // AppendElement takes over one reference, while the handle in `copies` drops its own when the
    // vector goes. Without this extra one the array would be left with a freed node.
    node->AddRef();
    all = AppendElement(target, node) && all;
  }
  return all;
}

bool JsonValue::InsertMember(std::u16string_view path, int32_t position, std::u16string_view name,
                             const JsonValue& value) {
  return InsertMemberAtPath(node_, JsonPath(path), position, name, value.node_);
}
bool JsonValue::InsertMember(std::string_view path, int32_t position, std::string_view name,
                             const JsonValue& value) {
  return InsertMemberAtPath(node_, JsonPath(path), position, Wide(name), value.node_);
}

// ------------------------------------------------------------ helpers

static JsonValue Share(JsonNode* node) {
  // Attach adds a reference of its own, which the handle gives back when it goes, so the tree's
  // reference is not used up.
  JsonValue value;
  value.Attach(node);
  return value;
}

static JsonValue Adopt(JsonNode* made) {
  JsonValue value;
  if (!made) return value;
  value.Attach(made);
  // Attach has added the handle's reference, so the one the node was made with is dropped here.
  // The handle is then the only owner; releasing before Attach would free the node.
  made->Release();
  return value;
}

// Text is given as it is, without the literal form LiteralOf uses. Numbers, booleans and null give
// their literal, and objects, arrays and other kinds an empty text.
static std::u16string TextOf(const JsonNode* node) {
  if (!node) return std::u16string();
  switch (node->type) {
    case JsonType::Null:
    case JsonType::Real:
    case JsonType::Integer:
    case JsonType::Bool: return LiteralOfNode(node);
    case JsonType::String: {
      std::u16string text;
      const std::u16string_view view = StringView(node->payload.string, text);
      // StringView either filled `text` or pointed at characters the node owns. Only the second
      // case still needs copying; in the first the result is already in place.
      if (view.data() != text.data()) text.assign(view);
      return text;
    }
    default: return std::u16string();
  }
}

static bool RemoveKeyAt(JsonNode* root, const JsonPath& path, std::u16string_view name) {
  JsonNode* node = Write(root, path);
  return node && node->type == JsonType::Object && RemoveMember(node, name);
}

static bool SetMemberAt(JsonNode* root, const JsonPath& path, std::u16string_view name, const JsonNode* value) {
  JsonNode* node = Write(root, path);
  if (!node || !value) return false;
  // The copy is made before the target is converted, because `value` may be the target itself or
  // lie inside it and the conversion may change it. A failed copy also leaves the target's kind
  // alone. The insert and append helpers below keep the same order.
  JsonNode* copy = DeepCopy(value);
  if (!copy) return false;
  if (!ConvertToObject(node)) {
    // No container owns the copy yet, so it has to be released by hand on this way out.
    copy->Release();
    return false;
  }
  // The copy's reference passes to StoreMember, so nothing here may release or use the copy
  // afterwards, whatever the answer is.
  return StoreMember(node, name, copy);
}

static bool InsertMemberAtPath(JsonNode* root, const JsonPath& path, int32_t position, std::u16string_view name,
                               const JsonNode* value) {
  JsonNode* node = Write(root, path);
  if (!node || !value) return false;
  JsonNode* copy = DeepCopy(value);
  if (!copy) return false;
  if (!ConvertToObject(node)) {
    copy->Release();
    return false;
  }
  return InsertMemberAt(node, position, name, copy);
}

static bool AppendAt(JsonNode* root, const JsonPath& path, const JsonNode* value) {
  JsonNode* node = Write(root, path);
  if (!node || !value) return false;
  JsonNode* copy = DeepCopy(value);
  if (!copy) return false;
  if (!ConvertToArray(node)) {
    copy->Release();
    return false;
  }
  return AppendElement(node, copy);
}

static bool InsertAtPath(JsonNode* root, const JsonPath& path, int32_t index, const JsonNode* value) {
  JsonNode* node = Write(root, path);
  if (!node || !value) return false;
  JsonNode* copy = DeepCopy(value);
  if (!copy) return false;
  if (!ConvertToArray(node)) {
    copy->Release();
    return false;
  }
  return InsertElement(node, index, copy);
}

static bool SetAtPath(JsonNode* root, const JsonPath& path, int32_t index, const JsonNode* value) {
  JsonNode* node = Write(root, path);
  // A negative index is refused before anything is copied or converted. InsertAtPath has no such
  // test and leaves the index to InsertElement.
  if (!node || !value || index < 0) return false;
  JsonNode* copy = DeepCopy(value);
  if (!copy) return false;
  if (!ConvertToArray(node)) {
    copy->Release();
    return false;
  }
  if (index < ChildCount(node)) return ReplaceElementAt(node, index, copy);
  // An index past the end is reached by padding with nulls: setting 9 at index 3 of [1] adds two
  // nulls until the count is 3, then appends, giving [1,null,null,9]. The cost grows with the
  // index, so a huge one creates that many nodes.
  while (ChildCount(node) < index) {
    if (!AppendElement(node, MakeNullNode())) {
      // Only the copy is given back; nulls appended before the failure stay in the array.
      copy->Release();
      return false;
    }
  }
  return AppendElement(node, copy);
}

static JsonValue ElementAtPath(JsonNode* root, const JsonPath& path, int32_t index) {
  const JsonNode* node = Read(root, path);
  if (!node) return JsonValue();
  // On an object the index counts members in their current order, so the answer can change after
  // SortKeys or an insertion.
  return Share(node->type == JsonType::Array ? ElementAtIndex(node, index) : MemberAt(node, index));
}

static bool ExistsAt(JsonNode* root, const JsonPath& path) {
  return path.given() && !path.segments().empty() && Read(root, path) != nullptr;
}

static int32_t ChildrenAt(JsonNode* root, const JsonPath& path, std::vector<JsonValue>& out, bool copies) {
  int32_t count = 0;
  JsonNode** children = ChildLinks(Read(root, path), &count);
  // Without children `out` keeps its old contents, so callers must look at the count.
  if (count == 0) return 0;
  out.clear();
  out.reserve(static_cast<size_t>(count));
  // A copy that fails still takes its place as an empty handle. That keeps positions in step with
  // the source, which MergeObject needs to pair copies with names, and lets it and AppendAll
  // notice the failure.
  for (int32_t i = 0; i < count; ++i) out.push_back(copies ? Adopt(DeepCopy(children[i])) : Share(children[i]));
  return count;
}

static bool SortKeysAt(JsonNode* root, const JsonPath& path, bool descending) {
  JsonNode* node = Read(root, path);
  if (!node || node->type != JsonType::Object) return false;
  int32_t count = 0;
  // These are the node's own links, not a copy of them, so sorting them reorders the object
  // itself. Only pointers move; handles on the members stay valid.
  JsonNode** members = ChildLinks(node, &count);
  QuickSort(members, count, [descending](const JsonNode* a, const JsonNode* b) {
    // Descending order swaps the operands instead of negating the result, so it needs nothing from
    // CompareNames beyond the sign.
    return descending ? CompareNames(TextView(b->key), TextView(a->key))
                      : CompareNames(TextView(a->key), TextView(b->key));
  });
  return true;
}

static void SortAt(JsonNode* root, const JsonPath& path, JsonComparator comparator, int32_t userValue) {
  JsonNode* node = Read(root, path);
  if (!node || !comparator) return;
  int32_t count = 0;
  // The kind is not tested, so an object's members can be sorted as well as an array's elements.
  // The comparator must not add or remove children of this node, because `items` points into its
  // table during the whole sort.
  JsonNode** items = ChildLinks(node, &count);
  QuickSort(items, count, [comparator, userValue](JsonNode* a, JsonNode* b) {
    // Each comparison wraps both nodes in temporary handles, so the comparator sees the real nodes
    // and may keep a handle beyond the call.
    return comparator(Share(a), Share(b), userValue);
  });
}

// Median of three into the low slot as pivot, then the two-hole partition.
// Sub-ranges wait on an explicit stack (the larger one), so a hostile order
// cannot run the call stack out.
template <typename Compare>
static void QuickSort(JsonNode** items, int32_t count, Compare compare) {
  struct Range {
    int32_t lo, hi;
  };
  PodStack<Range> pending(kSortStackInitial);
  // With a count of 0 this is 0 to -1, which the first test below treats as finished, so `items`
  // is not read. Equal items may change places: the sort is not stable.
  Range range{0, count - 1};
  for (;;) {
    int32_t lo = range.lo, hi = range.hi;
    if (lo >= hi) {
      if (pending.empty()) return;
      range = pending.top();
      pending.pop();
      continue;
    }
    // Written this way because lo + hi could overflow an int32_t in a very large table.
    const int32_t mid = lo + (hi - lo) / 2;
    // The first two swaps bring the largest of the three to hi, the third the larger of the other
    // two to lo, so the median ends up at lo. For 1,3,2 this gives 1,2,3 and then 2,1,3. Already
    // sorted input thus splits near the middle.
    if (compare(items[lo], items[hi]) > 0) std::swap(items[lo], items[hi]);
    if (compare(items[mid], items[hi]) > 0) std::swap(items[mid], items[hi]);
    if (compare(items[mid], items[lo]) > 0) std::swap(items[mid], items[lo]);
    JsonNode* pivot = items[lo];
    int32_t i = lo, j = hi;
    // Saving the pivot leaves a hole at lo. An item from the right that is too small fills it and
    // opens a hole at j, which an item from the left fills in turn. With 2,1,3 the 1 moves to the
    // front and the pivot 2 lands in the middle. The i < j tests keep the scans inside the range
    // even when a comparator contradicts itself.
    while (i < j) {
      while (i < j && compare(items[j], pivot) >= 0) --j;
      if (i < j) items[i++] = items[j];
      while (i < j && compare(items[i], pivot) <= 0) ++i;
      if (i < j) items[j--] = items[i];
    }
    items[i] = pivot;
    // The pivot is in its final place and belongs to neither side, so both ranges are shorter than
    // the one before and the loop must end.
    Range left{lo, i - 1}, right{i + 1, hi};
    const bool leftSmaller = left.hi - left.lo < right.hi - right.lo;
    const Range smaller = leftSmaller ? left : right;
    const Range larger = leftSmaller ? right : left;
    // Going on with the smaller side at least halves the range for each one left waiting, so the
    // stack grows with the logarithm of the count, to about 31 ranges at most.
    if (pending.push(larger)) {
      range = smaller;
    } else {
      QuickSort(items + larger.lo, larger.hi - larger.lo + 1, compare);  // out of memory: recurse on it
      range = smaller;
    }
  }
}

static bool MergeTextAt(JsonNode* root, const JsonPath& path, std::u16string_view text, bool decodeUnicode,
                        bool addNew) {
  JsonNode* target = Write(root, path);
  if (!target) return false;
  // The text is parsed into a separate tree, so a text with an error leaves the target's contents
  // unmerged.
  JsonNode* source = MakeObjectNode();
  if (!source) return false;
  const size_t nul = text.find(u'\0');
  // The text ends at its first zero character, and whatever follows it is not parsed.
  if (nul != std::u16string_view::npos) text = text.substr(0, nul);
  bool merged = false;
  if (ParseJsonText(source, text.data(), text.size(), decodeUnicode).code == kJsonOk)
    merged = MergeNodes(target, source, addNew);
  // Released whether or not the merge worked. That is possible because MergeNodes puts only deep
  // copies into the target, so nothing there points into this tree.
  source->Release();
  return merged;
}

// Objects merge member by member (members only in the target stay); any
// other pair replaces the target by a copy of the source when the target is
// an object member. Iterative, so deep texts cannot exhaust the call stack.
// The answer is false when a step failed or nothing was merged or added.
static bool MergeNodes(JsonNode* target, const JsonNode* source, bool addNew) {
  // Only a pair of objects needs the stack. A text whose top level is an array, for example, goes
  // straight to the replacement, which works only if the target is itself a named member.
  if (target->type != JsonType::Object || source->type != JsonType::Object) return ReplaceByCopy(target, source);
  struct Frame {
    JsonNode* target;
    const JsonNode* source;
    int32_t next;
    // Set once something was stored at this level or in a nested object that has finished; it
    // becomes the answer when the outermost frame ends.
    bool merged;
  };
  PodStack<Frame> stack(kMergeStackInitial);
  if (!stack.push(Frame{target, source, 0, false})) return false;
  for (;;) {
    // A push may move the frames in memory, so this reference must not be used after one. That is
    // why the branch that pushes goes straight back to the top of the loop.
    Frame& frame = stack.top();
    int32_t count = 0;
    JsonNode** members = ChildLinks(frame.source, &count);
    if (frame.next >= count) {
      const bool merged = frame.merged;
      stack.pop();
      if (stack.empty() || !merged) return merged;
      stack.top().merged = true;
      continue;
    }
    // Advanced before a nested frame is pushed, so this level goes on with the following member
    // when the nested one is done.
    const JsonNode* member = members[frame.next++];
    // The view points at the source's key, which stays put while the target's members are being
    // replaced.
    const std::u16string_view name = TextView(member->key);
    JsonNode* existing = FindMember(frame.target, name);
    // Merging {"b":{"c":3,"d":4}} into {"a":1,"b":{"c":2}}: b is an object on both sides and gets
    // its own frame, c is replaced by 3, and d is added only with addNew. The member a is not
    // looked at and stays.
    if (existing) {
      if (existing->type == JsonType::Object && member->type == JsonType::Object) {
        if (!stack.push(Frame{existing, member, 0, false})) return false;
        continue;
      }
      if (!ReplaceByCopy(existing, member)) return false;
      frame.merged = true;
    } else if (addNew) {
      // A failed store ends the merge at once; members stored before it are not taken back.
      if (!StoreMember(frame.target, name, DeepCopy(member))) return false;
      frame.merged = true;
    }
  }
}

static bool ReplaceByCopy(JsonNode* target, const JsonNode* source) {
  JsonNode* container = target->parent;
  // A top node has no container and an array element has no key, so neither can be replaced this
  // way and the answer is false.
  if (!container || container->type != JsonType::Object || !target->key) return false;
  // The name moves to the replacement; keep a copy of it for the lookup.
  const std::u16string name(TextView(target->key));
  // `target` may be gone after this call, so callers must not use their pointer to it again.
  return StoreMember(container, name, DeepCopy(source));
}

}  // namespace zir
