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

// An owned UTF-16 text: its length and heap, then the characters and a NUL,
// in one block.
struct JsonText {
  uint32_t length;
  JsonHeap* heap;  // where the block came from; nullptr: the process heap
  char16_t* chars() { return reinterpret_cast<char16_t*>(this + 1); }
  const char16_t* chars() const { return reinterpret_cast<const char16_t*>(this + 1); }
  std::u16string_view view() const { return std::u16string_view(chars(), length); }
};

// nullptr when out of memory. `heap`: a parse heap to take the block from
// while it is open (the process heap otherwise). `chars` nullptr: the
// characters are left for the caller to fill.
JsonText* NewJsonText(const char16_t* chars, size_t length, JsonHeap* heap = nullptr);
JsonText* NewJsonText(std::u16string_view text, JsonHeap* heap = nullptr);
void FreeJsonText(JsonText* text);
inline std::u16string_view TextView(const JsonText* text) {
  return text ? text->view() : std::u16string_view();
}

constexpr int32_t kNodeListInitialCapacity = 8;
constexpr int32_t kMemberTableInitialCapacity = 11;
constexpr float kMemberTableLoadFactor = 0.75f;
constexpr float kMemberTableMinLoadFactor = 0.0000001f;

// Links to nodes in order: an array's elements, an object's insertion order.
// The first items array sits in the same block as its owner; growth takes a
// new one from the process heap.
struct NodeList {
  JsonHeap* heap = nullptr;  // of a list made on its own (an array's payload)
  int32_t count = 0;
  JsonNode** items = nullptr;
  int32_t capacity = 0;
  bool itemsInline = false;          // items sit in the owner's block
  JsonHeap* itemsFrom = nullptr;      // otherwise: where the items block came from
};

// An object's members: a hash table over the member nodes (chained through
// JsonNode::next) plus their insertion order.
struct MemberTable {
  JsonHeap* heap = nullptr;
  JsonNode** buckets = nullptr;
  int32_t capacity = 0;
  int32_t count = 0;
  int32_t threshold = 0;
  float loadFactor = kMemberTableLoadFactor;
  uint64_t bucketMagic = 0;  // speeds up hash modulo capacity (see BucketOf)
  bool bucketsInline = false;
  JsonHeap* bucketsFrom = nullptr;
  NodeList order;
};

struct JsonNode {
  std::atomic<int32_t> refCount{1};
  JsonHeap* heap = nullptr;  // the node's allocator; nullptr: the process heap
  uint32_t keyHash = 0;
  JsonText* key = nullptr;  // member name while the node is an object member
  union Payload {
    uint64_t bits;
    double real;
    int64_t integer;
    int32_t boolean;
    JsonText* string;
    NodeList* array;
    MemberTable* object;
  } payload{0};
  JsonNode* next = nullptr;  // next member in the same bucket
  JsonType type = JsonType::Null;
  JsonNode* parent = nullptr;  // container holding this node (not owning)
  JsonText* literal = nullptr;  // text of a scalar as read or set

  // The node's four operations, in their fixed order.
  int32_t QueryInterface() const { return 1; }
  void AddRef() { refCount.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  void DropContent();
};

// --- making nodes (each made with one reference; nullptr when out of memory).
// `heap`: the parse heap to take the node and its texts from while it is
// open; the process heap otherwise. A node's later texts and tables come
// from the node's own heap.
JsonNode* MakeObjectNode(JsonHeap* heap = nullptr);
JsonNode* MakeArrayNode(JsonHeap* heap = nullptr);
JsonNode* MakeNullNode(JsonHeap* heap = nullptr);
JsonNode* MakeBoolNode(bool value, JsonHeap* heap = nullptr);
// An empty `literal` generates one ("%.13g" / decimal).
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
