// The node tree behind JsonValue: nodes, their owned texts, the insertion-
// ordered member table of objects and the element list of arrays.
//
// Internal to the JSON library (and its tests): the program only sees
// JsonValue and an opaque JsonNode*.
//
// Ownership: a container holds exactly one reference to each child; a handle
// holds one reference to its node. A node whose last reference goes away
// leaves its container, releases its children and is freed. Children are
// released without recursion, so a tree nested 100,000 levels deep is freed
// with a flat work list instead of 100,000 call frames.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_heap.h"
#include "json_value.h"

namespace zir {

// Where a block came from.
enum class BlockOrigin : uint8_t {
  ProcessHeap = 0,
  ParseHeap = 1,  // a parse heap (JsonHeap::OwnerOf finds which)
  Inline = 2,     // inside its owner's block
};

// An owned text: its length, origin and (for a member name) key hash, then
// the characters and a NUL, in one block. A name shared by many members
// carries its hash once for all of them. Names and literals are UTF-16; a
// string value whose characters are all below 0x100 (an md5, a path) keeps
// one byte per character and is read through StringView.
struct JsonText {
  uint32_t length : 29;
  uint32_t origin : 2;  // BlockOrigin
  uint32_t narrow : 1;  // one byte per character
  uint32_t hash;        // KeyHash of the text once it names a member
  char16_t* chars() { return reinterpret_cast<char16_t*>(this + 1); }
  const char16_t* chars() const { return reinterpret_cast<const char16_t*>(this + 1); }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(this + 1); }
  std::u16string_view view() const { return std::u16string_view(chars(), length); }  // UTF-16 texts only
};

// nullptr when out of memory. `heap`: a parse heap to take the block from
// while it is open (the process heap otherwise). `chars` nullptr: the
// characters are left for the caller to fill.
JsonText* NewJsonText(const char16_t* chars, size_t length, JsonHeap* heap = nullptr);
JsonText* NewJsonText(std::u16string_view text, JsonHeap* heap = nullptr);
void FreeJsonText(JsonText* text);
// A string value's text: one byte per character when all are below 0x100.
JsonText* NewStringText(const char16_t* chars, size_t length, JsonHeap* heap = nullptr);
JsonText* NewStringText(const char* latin1, size_t length, JsonHeap* heap = nullptr);
JsonText* CopyJsonText(const JsonText* text, JsonHeap* heap = nullptr);
// A string value's characters: its own, or widened into `scratch`.
std::u16string_view StringView(const JsonText* text, std::u16string& scratch);
inline std::u16string_view TextView(const JsonText* text) {
  return text ? text->view() : std::u16string_view();
}

constexpr int32_t kNodeListInitialCapacity = 8;
constexpr int32_t kMemberTableInitialCapacity = 11;
constexpr float kMemberTableLoadFactor = 0.75f;
constexpr float kMemberTableMinLoadFactor = 0.0000001f;

// Links to nodes in order: an array's elements, an object's insertion order.
// The first items array sits in the same block as its owner; growth takes a
// new one.
struct NodeList {
  int32_t count = 0;
  int32_t capacity = 0;
  JsonNode** items = nullptr;
  BlockOrigin origin = BlockOrigin::ProcessHeap;       // of the list itself (an array's payload)
  BlockOrigin itemsOrigin = BlockOrigin::ProcessHeap;  // of the items block
};

// The hash index over a big object's members (open addressing, defined in
// json_node.cpp).
struct MemberIndex;

// An object's members in insertion order, found by key. The table keeps the
// bucket count and threshold of a chained hash table of the same history
// (11, 23, 47 ... at a load of 0.75); the lookup behind them is a scan of
// the order for a few members and an open-addressing index beyond, which
// costs a small object no bucket array and no link per member.
struct MemberTable {
  int32_t capacity = 0;
  int32_t count = 0;
  int32_t threshold = 0;
  float loadFactor = kMemberTableLoadFactor;
  MemberIndex* index = nullptr;  // nullptr while the members are few
  NodeList order;                // its `origin` is the table's own
};

// A node's kind in one byte; reads and assigns as a JsonType.
class NodeKind {
 public:
  constexpr NodeKind(JsonType type = JsonType::Null) : value_(static_cast<int8_t>(type)) {}
  constexpr operator JsonType() const { return static_cast<JsonType>(value_); }

 private:
  int8_t value_;
};

// Node flags.
constexpr uint8_t kNodeInParseHeap = 1;
// The literal is the one the node's value generates ("null", "true",
// "%.13g" of a real, the decimal of an integer), made when asked for.
constexpr uint8_t kLiteralImplied = 2;
// The payload points to a LiteralBox holding the value and its own literal
// (a number read as 1.50 or 1e3, a raw node).
constexpr uint8_t kLiteralBoxed = 4;

struct LiteralBox {
  uint64_t bits;  // the number's payload
  JsonText* literal;
  bool fromHeap;
};

// 32 bytes on a 64-bit build, 24 on the installer's 32-bit one.
struct JsonNode {
  std::atomic<int32_t> refCount{1};
  NodeKind type = JsonType::Null;
  uint8_t flags = 0;
  JsonText* key = nullptr;      // member name (and its hash) while the node is an object member
  JsonNode* parent = nullptr;  // container holding this node (not owning)
  union Payload {
    uint64_t bits;
    double real;
    int64_t integer;
    int32_t boolean;
    JsonText* string;
    NodeList* array;
    MemberTable* object;
    LiteralBox* box;
  } payload{0};

  // The node's four operations, in their fixed order.
  int32_t QueryInterface() const { return 1; }
  void AddRef() { refCount.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  void DropContent();
};
static_assert(sizeof(JsonNode) == 8 + 2 * sizeof(void*) + 8, "a node stays this small: a manifest has millions");

// The value of a Real or Integer node, wherever it is kept.
inline uint64_t NumberBits(const JsonNode* node) {
  return (node->flags & kLiteralBoxed) ? node->payload.box->bits : node->payload.bits;
}
inline double RealValue(const JsonNode* node) {
  JsonNode::Payload payload{NumberBits(node)};
  return payload.real;
}
inline int64_t IntegerValue(const JsonNode* node) {
  JsonNode::Payload payload{NumberBits(node)};
  return payload.integer;
}

// The node's literal text: held, generated into `buffer`, or empty when it
// has none.
constexpr size_t kLiteralBufferLength = 40;
std::u16string_view LiteralView(const JsonNode* node, char16_t (&buffer)[kLiteralBufferLength]);
std::u16string LiteralOfNode(const JsonNode* node);

// --- making nodes (each made with one reference; nullptr when out of memory).
// `heap`: the parse heap to take the node and its texts from while it is
// open; the process heap otherwise. A node's later texts and tables come
// from the node's own heap.
JsonNode* MakeObjectNode(JsonHeap* heap = nullptr);
// An Object node without a table yet: a parse gives it its members at once
// with AdoptMembers when it closes.
JsonNode* MakeTablelessObjectNode(JsonHeap* heap);
JsonNode* MakeArrayNode(JsonHeap* heap = nullptr);
JsonNode* MakeNullNode(JsonHeap* heap = nullptr);
JsonNode* MakeBoolNode(bool value, JsonHeap* heap = nullptr);
// An empty `literal` generates one ("%.13g" / decimal).
// A `literal` given is kept as it is unless the value generates that same
// text; an empty one is generated.
JsonNode* MakeRealNode(double value, std::u16string_view literal = {}, JsonHeap* heap = nullptr);
JsonNode* MakeIntegerNode(int64_t value, std::u16string_view literal = {});
JsonNode* MakeStringNode(const char16_t* chars, size_t length);
JsonNode* MakeRawNode(std::u16string_view literal);
// A String node that takes over `text` (freed when the node cannot be made).
JsonNode* MakeStringNodeFrom(JsonText* text, JsonHeap* heap = nullptr);

// --- setting a node's value in place (content dropped first); false when out of memory
bool SetNodeNull(JsonNode* node);
bool SetNodeBool(JsonNode* node, bool value);
bool SetNodeReal(JsonNode* node, double value, std::u16string_view literal = {});
bool SetNodeInteger(JsonNode* node, int64_t value, std::u16string_view literal = {});
bool SetNodeString(JsonNode* node, const char16_t* chars, size_t length);
bool SetNodeStringFrom(JsonNode* node, JsonText* text);  // takes over `text`

// Empties the node, keeping its type (containers keep their table's capacity).
void ClearNode(JsonNode* node);
// Makes the node an empty Object/Array unless it already is one; false when out of memory.
bool ConvertToObject(JsonNode* node);
bool ConvertToArray(JsonNode* node);

// --- member table
uint32_t KeyHash(std::u16string_view key);
MemberTable* NewMemberTable(int32_t capacity = kMemberTableInitialCapacity,
                            float loadFactor = kMemberTableLoadFactor, JsonHeap* heap = nullptr);
void FreeMemberTable(MemberTable* table);
JsonNode* FindMember(const JsonNode* object, std::u16string_view key);
// Gives an object the members a parse collected for it, in order (each
// already keyed, hashed and parented): its table is made to their size,
// with the bucket count and threshold their insertion one by one would have
// given, and takes over `index` (built here when the members are many and
// none is given). False when out of memory: the object and the members are
// then left as they were, `index` is freed.
bool AdoptMembers(JsonNode* object, JsonNode* const* members, int32_t count, MemberIndex* index);

// The hash index of a big object. Find answers the member with that name
// or nullptr; Add puts in a member known to be new, `count` members with it
// (false when out of memory, the index then freed and set to nullptr);
// Replace swaps a member for the one that takes its name.
constexpr int32_t kMemberScanLimit = 32;  // members found by a scan up to this count
MemberIndex* BuildMemberIndex(JsonNode* const* members, int32_t count);
JsonNode* IndexFind(const MemberIndex* index, uint32_t hash, std::u16string_view key);
bool IndexAdd(MemberIndex*& index, JsonNode* member, int32_t count);
void IndexReplace(MemberIndex* index, JsonNode* old, JsonNode* member);
// The index over members a parse collected (`hashes` their names' hashes),
// made in one pass that also settles repeated names: a later member takes
// the place and name of the earlier one, which is released, and the list
// closes up (`*count` becomes the members left). nullptr when out of
// memory, the members then as they were.
MemberIndex* IndexMembersOnce(JsonNode** members, const uint32_t* hashes, int32_t* count);
void FreeMemberIndex(MemberIndex* index);
// The name's hash in `key` (the same text always hashes alike).
uint32_t HashKeyText(JsonText* key);
bool SameKey(const JsonNode* node, uint32_t hash, std::u16string_view key);
// Stores `child` (which gives up its maker's reference to the object) under
// `key`; an existing member of that name is replaced in its position and
// released. False (child released) when out of memory or `object` is no Object.
bool StoreMember(JsonNode* object, std::u16string_view key, JsonNode* child);
// As StoreMember with the key already made: a new member takes over
// `keyText`; it is freed when the key existed or the store fails.
bool StoreMemberWithKey(JsonNode* object, JsonText* keyText, JsonNode* child);
// As StoreMember, but a new key goes to `position` of the insertion order
// (0..count); an existing key is replaced in place. False (child released)
// for an invalid position.
bool InsertMemberAt(JsonNode* object, int32_t position, std::u16string_view key, JsonNode* child);
// Removes the member and releases it; false when there is none.
bool RemoveMember(JsonNode* object, std::u16string_view key);
JsonNode* MemberAt(const JsonNode* object, int32_t index);

// --- element list
bool AppendElement(JsonNode* array, JsonNode* child);               // child released on failure
bool InsertElement(JsonNode* array, int32_t index, JsonNode* child);  // child released on failure
bool RemoveElementAt(JsonNode* array, int32_t index);                // releases it
JsonNode* ElementAtIndex(const JsonNode* array, int32_t index);
// Replaces the element at `index` (released) with `child`; false (child released) out of range.
bool ReplaceElementAt(JsonNode* array, int32_t index, JsonNode* child);

// Children of a container in order (members in insertion order), and their count.
JsonNode** ChildLinks(const JsonNode* container, int32_t* count);
int32_t ChildCount(const JsonNode* container);

// Takes the node out of its container (the container's reference ends).
void DetachNode(JsonNode* node);

// A deep copy with no parent and one reference; numbers get generated
// literals. Iterative, so nesting depth costs heap, not stack.
JsonNode* DeepCopy(const JsonNode* source);

// Test hooks for the table's shape.
inline int32_t BucketCount(const JsonNode* object) {
  return object && object->type == JsonType::Object ? object->payload.object->capacity : 0;
}
inline int32_t ListCapacity(const JsonNode* array) {
  return array && array->type == JsonType::Array ? array->payload.array->capacity : 0;
}

}  // namespace zir
