// Nodes, member tables and element lists.
#include "json_node.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "json_stack.h"
#include "json_text.h"

namespace zir {

// Work list of nodes whose last reference is gone; freed without recursion.
// Made empty: setting a scalar drops content too, and usually frees nothing.
using DeadList = PodStack<JsonNode*>;
constexpr size_t kDeadListInitial = 0;
constexpr size_t kCopyStackInitial = 64;

static JsonNode* AllocateNode(JsonType type, JsonHeap* heap);
static void FreeNodeMemory(JsonNode* node);
static void DestroyNode(JsonNode* node);
static void EmptyStorage(JsonNode* node, bool freeTables, DeadList& dead);
static void ReleaseInto(JsonNode* child, DeadList& dead);
static void FreeDead(DeadList& dead);
static bool UnlinkFromParent(JsonNode* node);

static bool ListGrow(NodeList* list, JsonHeap* heap);
static JsonNode** NewLinks(JsonHeap* heap, size_t count, JsonHeap** from);
static void FreeLinks(JsonNode** links, bool isInline, JsonHeap* from);
static bool ListAppend(NodeList* list, JsonNode* node, JsonHeap* heap);
static bool ListInsert(NodeList* list, int32_t index, JsonNode* node, JsonHeap* heap);
static void ListRemoveAt(NodeList* list, int32_t index);
static int32_t ListIndexOf(const NodeList* list, const JsonNode* node);
static NodeList* NewNodeList(JsonHeap* heap);
static void FreeNodeList(NodeList* list);
static bool GrowTable(MemberTable* table);
static uint64_t BucketMagic(int32_t capacity);
static uint32_t BucketOf(uint32_t hash, int32_t capacity, uint64_t magic);
static bool SameKey(const JsonNode* node, uint32_t hash, std::u16string_view key);
static bool StoreMemberIn(JsonNode* object, int32_t position, std::u16string_view key, JsonNode* child,
                          JsonText* keyText);
static bool SetLiteral(JsonNode* node, std::u16string_view literal);
static bool SetFixedScalar(JsonNode* node, JsonType type, uint64_t bits, JsonText* literal);
static JsonText* FixedLiteral(JsonType type, bool value);
static JsonNode* CopyShallow(const JsonNode* source);

// ---------------------------------------------------------------- texts

JsonText* NewJsonText(const char16_t* chars, size_t length, JsonHeap* heap) {
  if (length > 0x3FFFFFFF) return nullptr;
  JsonHeap* from = nullptr;
  auto* text = static_cast<JsonText*>(
      JsonHeap::Allocate(heap, sizeof(JsonText) + (length + 1) * sizeof(char16_t), &from));
  if (!text) return nullptr;
  text->length = static_cast<uint32_t>(length);
  text->heap = from;
  if (length && chars) std::memcpy(text->chars(), chars, length * sizeof(char16_t));
  text->chars()[length] = u'\0';
  return text;
}

JsonText* NewJsonText(std::u16string_view text, JsonHeap* heap) {
  return NewJsonText(text.data(), text.size(), heap);
}

// The literals of null and the booleans are shared, read-only blocks: a
// package list holds millions of flags. Their heap field marks them.
struct FixedText {
  JsonText header;
  char16_t chars[6];
};
static char g_fixedTextMarker;
static JsonHeap* const kFixedTextHeap = reinterpret_cast<JsonHeap*>(&g_fixedTextMarker);
static FixedText g_nullLiteral{{4, kFixedTextHeap}, u"null"};
static FixedText g_trueLiteral{{4, kFixedTextHeap}, u"true"};
static FixedText g_falseLiteral{{5, kFixedTextHeap}, u"false"};

static JsonText* FixedLiteral(JsonType type, bool value) {
  if (type == JsonType::Null) return &g_nullLiteral.header;
  return value ? &g_trueLiteral.header : &g_falseLiteral.header;
}

void FreeJsonText(JsonText* text) {
  if (text && text->heap != kFixedTextHeap) JsonHeap::Free(text->heap, text);
}

// ---------------------------------------------------------------- node life

void JsonNode::Release() {
  if (refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) DestroyNode(this);
}

void JsonNode::DropContent() {
  DeadList dead(kDeadListInitial);
  EmptyStorage(this, true, dead);
  FreeDead(dead);
}

static JsonNode* AllocateNode(JsonType type, JsonHeap* heap) {
  JsonHeap* from = nullptr;
  void* memory = JsonHeap::Allocate(heap, sizeof(JsonNode), &from);
  if (!memory) return nullptr;
  auto* node = new (memory) JsonNode();
  node->type = type;
  node->heap = from;
  return node;
}

static void FreeNodeMemory(JsonNode* node) {
  FreeJsonText(node->key);
  JsonHeap* from = node->heap;
  node->~JsonNode();
  JsonHeap::Free(from, node);
}

static void DestroyNode(JsonNode* node) {
  UnlinkFromParent(node);
  DeadList dead(kDeadListInitial);
  EmptyStorage(node, true, dead);
  FreeNodeMemory(node);
  FreeDead(dead);
}

// Drops what the node owns: its string, its literal and its children (their
// links to this node cut first, so a child kept alive by a handle no longer
// points at a container that may go away). Children whose last reference
// this was go onto `dead`.
static void EmptyStorage(JsonNode* node, bool freeTables, DeadList& dead) {
  FreeJsonText(node->literal);
  node->literal = nullptr;
  switch (node->type) {
    case JsonType::String:
      FreeJsonText(node->payload.string);
      node->payload.bits = 0;
      break;
    case JsonType::Array: {
      NodeList* list = node->payload.array;
      if (!list) break;
      for (int32_t i = 0; i < list->count; ++i) ReleaseInto(list->items[i], dead);
      if (freeTables) {
        FreeNodeList(list);
        node->payload.bits = 0;
      } else {
        std::memset(list->items, 0, sizeof(JsonNode*) * list->count);
        list->count = 0;
      }
      break;
    }
    case JsonType::Object: {
      MemberTable* table = node->payload.object;
      if (!table) break;
      for (int32_t i = 0; i < table->order.count; ++i) ReleaseInto(table->order.items[i], dead);
      if (freeTables) {
        FreeMemberTable(table);
        node->payload.bits = 0;
      } else {
        std::memset(table->buckets, 0, sizeof(JsonNode*) * table->capacity);
        std::memset(table->order.items, 0, sizeof(JsonNode*) * table->order.count);
        table->order.count = 0;
        table->count = 0;
      }
      break;
    }
    default:
      node->payload.bits = 0;
      break;
  }
}

static void ReleaseInto(JsonNode* child, DeadList& dead) {
  child->parent = nullptr;
  child->next = nullptr;
  FreeJsonText(child->key);
  child->key = nullptr;
  child->keyHash = 0;
  // The only reference is ours: nobody else can touch the count, so skip the
  // locked decrement (freeing a big tree visits every node).
  if (child->refCount.load(std::memory_order_acquire) != 1 &&
      child->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  if (!dead.push(child)) {
    // No room to defer it: free this one subtree directly.
    DeadList own(kDeadListInitial);
    EmptyStorage(child, true, own);
    FreeNodeMemory(child);
    FreeDead(own);
  }
}

static void FreeDead(DeadList& dead) {
  while (!dead.empty()) {
    JsonNode* node = dead.top();
    dead.pop();
    EmptyStorage(node, true, dead);
    FreeNodeMemory(node);
  }
}

// Takes the node out of its container's list/table without touching
// reference counts; false when it had no container.
static bool UnlinkFromParent(JsonNode* node) {
  JsonNode* parent = node->parent;
  if (!parent) return false;
  if (parent->type == JsonType::Array && parent->payload.array) {
    NodeList* list = parent->payload.array;
    const int32_t at = ListIndexOf(list, node);
    if (at >= 0) ListRemoveAt(list, at);
  } else if (parent->type == JsonType::Object && parent->payload.object) {
    MemberTable* table = parent->payload.object;
    if (table->capacity > 0) {
      JsonNode** link = &table->buckets[BucketOf(node->keyHash, table->capacity, table->bucketMagic)];
      while (*link && *link != node) link = &(*link)->next;
      if (*link) {
        *link = node->next;
        --table->count;
      }
    }
    const int32_t at = ListIndexOf(&table->order, node);
    if (at >= 0) ListRemoveAt(&table->order, at);
  }
  node->parent = nullptr;
  node->next = nullptr;
  FreeJsonText(node->key);
  node->key = nullptr;
  return true;
}

void DetachNode(JsonNode* node) {
  if (node && UnlinkFromParent(node)) node->Release();
}

// ---------------------------------------------------------------- making nodes

JsonNode* MakeObjectNode(JsonHeap* heap) {
  JsonNode* node = AllocateNode(JsonType::Object, heap);
  if (!node) return nullptr;
  node->payload.object = NewMemberTable(kMemberTableInitialCapacity, kMemberTableLoadFactor, node->heap);
  if (!node->payload.object) {
    FreeNodeMemory(node);
    return nullptr;
  }
  return node;
}

JsonNode* MakeArrayNode(JsonHeap* heap) {
  JsonNode* node = AllocateNode(JsonType::Array, heap);
  if (!node) return nullptr;
  node->payload.array = NewNodeList(node->heap);
  if (!node->payload.array) {
    FreeNodeMemory(node);
    return nullptr;
  }
  return node;
}

JsonNode* MakeNullNode(JsonHeap* heap) {
  JsonNode* node = AllocateNode(JsonType::Null, heap);
  if (node && !SetNodeNull(node)) {
    FreeNodeMemory(node);
    return nullptr;
  }
  return node;
}

JsonNode* MakeBoolNode(bool value, JsonHeap* heap) {
  JsonNode* node = AllocateNode(JsonType::Null, heap);
  if (node && !SetNodeBool(node, value)) {
    FreeNodeMemory(node);
    return nullptr;
  }
  return node;
}

JsonNode* MakeRealNode(double value, std::u16string_view literal, JsonHeap* heap) {
  JsonNode* node = AllocateNode(JsonType::Null, heap);
  if (node && !SetNodeReal(node, value, literal)) {
    FreeNodeMemory(node);
    return nullptr;
  }
  return node;
}

JsonNode* MakeIntegerNode(int64_t value, std::u16string_view literal) {
  JsonNode* node = AllocateNode(JsonType::Null, nullptr);
  if (node && !SetNodeInteger(node, value, literal)) {
    FreeNodeMemory(node);
    return nullptr;
  }
  return node;
}

JsonNode* MakeStringNode(const char16_t* chars, size_t length) {
  JsonNode* node = AllocateNode(JsonType::Null, nullptr);
  if (node && !SetNodeString(node, chars, length)) {
    FreeNodeMemory(node);
    return nullptr;
  }
  return node;
}

JsonNode* MakeStringNodeFrom(JsonText* text, JsonHeap* heap) {
  if (!text) return nullptr;
  JsonNode* node = AllocateNode(JsonType::String, heap);
  if (!node) {
    FreeJsonText(text);
    return nullptr;
  }
  node->payload.string = text;
  return node;
}

JsonNode* MakeRawNode(std::u16string_view literal) {
  JsonNode* node = AllocateNode(JsonType::Raw, nullptr);
  if (node && !SetLiteral(node, literal)) {
    FreeNodeMemory(node);
    return nullptr;
  }
  return node;
}

// ---------------------------------------------------------------- values in place

// Allocates the literal before anything is dropped, so running out of
// memory leaves the node as it was.
static bool SetLiteral(JsonNode* node, std::u16string_view literal) {
  JsonText* text = NewJsonText(literal, node->heap);
  if (!text) return false;
  FreeJsonText(node->literal);
  node->literal = text;
  return true;
}

static bool SetScalar(JsonNode* node, JsonType type, uint64_t bits, std::u16string_view literal) {
  JsonText* text = NewJsonText(literal, node->heap);
  if (!text) return false;
  node->DropContent();
  node->type = type;
  node->payload.bits = bits;
  node->literal = text;
  return true;
}

static bool SetFixedScalar(JsonNode* node, JsonType type, uint64_t bits, JsonText* literal) {
  node->DropContent();
  node->type = type;
  node->payload.bits = bits;
  node->literal = literal;
  return true;
}

bool SetNodeNull(JsonNode* node) {
  return node && SetFixedScalar(node, JsonType::Null, 0, FixedLiteral(JsonType::Null, false));
}

bool SetNodeBool(JsonNode* node, bool value) {
  if (!node) return false;
  JsonNode::Payload payload{0};
  payload.boolean = value ? 1 : 0;
  return SetFixedScalar(node, JsonType::Bool, payload.bits, FixedLiteral(JsonType::Bool, value));
}

bool SetNodeReal(JsonNode* node, double value, std::u16string_view literal) {
  if (!node) return false;
  JsonNode::Payload payload{0};
  payload.real = value;
  if (!literal.empty()) return SetScalar(node, JsonType::Real, payload.bits, literal);
  return SetScalar(node, JsonType::Real, payload.bits, RealLiteral(value));
}

bool SetNodeInteger(JsonNode* node, int64_t value, std::u16string_view literal) {
  if (!node) return false;
  JsonNode::Payload payload{0};
  payload.integer = value;
  if (!literal.empty()) return SetScalar(node, JsonType::Integer, payload.bits, literal);
  return SetScalar(node, JsonType::Integer, payload.bits, IntegerLiteral(value));
}

bool SetNodeString(JsonNode* node, const char16_t* chars, size_t length) {
  if (!node) return false;
  JsonText* text = NewJsonText(chars, length, node->heap);
  if (!text) return false;
  node->DropContent();
  node->type = JsonType::String;
  node->payload.string = text;
  return true;
}

bool SetNodeStringFrom(JsonNode* node, JsonText* text) {
  if (!node || !text) {
    FreeJsonText(text);
    return false;
  }
  node->DropContent();
  node->type = JsonType::String;
  node->payload.string = text;
  return true;
}

void ClearNode(JsonNode* node) {
  if (!node) return;
  DeadList dead(kDeadListInitial);
  EmptyStorage(node, false, dead);
  FreeDead(dead);
}

bool ConvertToObject(JsonNode* node) {
  if (!node) return false;
  if (node->type == JsonType::Object && node->payload.object) return true;
  MemberTable* table = NewMemberTable(kMemberTableInitialCapacity, kMemberTableLoadFactor, node->heap);
  if (!table) return false;
  node->DropContent();
  node->type = JsonType::Object;
  node->payload.object = table;
  return true;
}

bool ConvertToArray(JsonNode* node) {
  if (!node) return false;
  if (node->type == JsonType::Array && node->payload.array) return true;
  NodeList* list = NewNodeList(node->heap);
  if (!list) return false;
  node->DropContent();
  node->type = JsonType::Array;
  node->payload.array = list;
  return true;
}

// ---------------------------------------------------------------- node lists

// A zeroed array of links; from the parse heap while it is open.
static JsonNode** NewLinks(JsonHeap* heap, size_t count, JsonHeap** from) {
  auto* links = static_cast<JsonNode**>(JsonHeap::Allocate(heap, count * sizeof(JsonNode*), from));
  if (links) std::memset(links, 0, count * sizeof(JsonNode*));
  return links;
}

static void FreeLinks(JsonNode** links, bool isInline, JsonHeap* from) {
  if (!isInline) JsonHeap::Free(from, links);
}

// `heap`: the heap of the list's owner.
static bool ListGrow(NodeList* list, JsonHeap* heap) {
  if (list->capacity > (INT32_MAX - 1) / 2) return false;
  const int32_t grown = list->capacity * 2 + 1;
  JsonHeap* from = nullptr;
  JsonNode** items = NewLinks(heap, static_cast<size_t>(grown), &from);
  if (!items) return false;
  if (list->count) std::memcpy(items, list->items, sizeof(JsonNode*) * list->count);
  FreeLinks(list->items, list->itemsInline, list->itemsFrom);
  list->items = items;
  list->itemsInline = false;
  list->itemsFrom = from;
  list->capacity = grown;
  return true;
}

static bool ListAppend(NodeList* list, JsonNode* node, JsonHeap* heap) {
  if (list->count >= list->capacity && !ListGrow(list, heap)) return false;
  list->items[list->count++] = node;
  return true;
}

static bool ListInsert(NodeList* list, int32_t index, JsonNode* node, JsonHeap* heap) {
  if (index < 0 || index > list->count) return false;
  if (list->count >= list->capacity && !ListGrow(list, heap)) return false;
  std::memmove(list->items + index + 1, list->items + index, sizeof(JsonNode*) * (list->count - index));
  list->items[index] = node;
  ++list->count;
  return true;
}

static void ListRemoveAt(NodeList* list, int32_t index) {
  if (index < 0 || index >= list->count) return;
  std::memmove(list->items + index, list->items + index + 1, sizeof(JsonNode*) * (list->count - index - 1));
  list->items[--list->count] = nullptr;
}

static int32_t ListIndexOf(const NodeList* list, const JsonNode* node) {
  for (int32_t i = 0; i < list->count; ++i)
    if (list->items[i] == node) return i;
  return -1;
}

// The list and its first items in one block.
static NodeList* NewNodeList(JsonHeap* heap) {
  JsonHeap* from = nullptr;
  const size_t itemsBytes = sizeof(JsonNode*) * kNodeListInitialCapacity;
  void* memory = JsonHeap::Allocate(heap, sizeof(NodeList) + itemsBytes, &from);
  if (!memory) return nullptr;
  auto* list = new (memory) NodeList();
  list->heap = from;
  list->items = reinterpret_cast<JsonNode**>(list + 1);
  std::memset(list->items, 0, itemsBytes);
  list->capacity = kNodeListInitialCapacity;
  list->itemsInline = true;
  return list;
}

static void FreeNodeList(NodeList* list) {
  if (!list) return;
  FreeLinks(list->items, list->itemsInline, list->itemsFrom);
  JsonHeap::Free(list->heap, list);
}

// ---------------------------------------------------------------- member tables

uint32_t KeyHash(std::u16string_view key) {
  // Over the UTF-16LE bytes from the last to the first: high byte, then low.
  uint32_t h = 0;
  for (size_t i = key.size(); i-- > 0;) {
    const uint32_t c = key[i];
    h = h * 31u + (c >> 8);
    h = h * 31u + (c & 0xFFu);
  }
  return h;
}

// The bucket is (hash AND 0x7FFFFFFF) modulo the capacity. A division per
// lookup is a measurable share of parsing a big list, so where the compiler
// has 128-bit products the remainder comes from a precomputed reciprocal
// (Lemire's "faster remainder by direct computation"); the result is the same.
static uint64_t BucketMagic(int32_t capacity) {
  return capacity > 0 ? UINT64_MAX / static_cast<uint32_t>(capacity) + 1 : 0;
}

static uint32_t BucketOf(uint32_t hash, int32_t capacity, uint64_t magic) {
  const uint32_t h = hash & 0x7FFFFFFFu;
#if defined(__SIZEOF_INT128__)
  const uint64_t low = magic * h;
  return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * static_cast<uint32_t>(capacity)) >> 64);
#else
  (void)magic;
  return h % static_cast<uint32_t>(capacity);
#endif
}

// The table, its first buckets and its first order items in one block.
MemberTable* NewMemberTable(int32_t capacity, float loadFactor, JsonHeap* heap) {
  if (capacity < 0 || !(loadFactor > kMemberTableMinLoadFactor) || capacity > (INT32_MAX - 1) / 2) return nullptr;
  const size_t bucketBytes = sizeof(JsonNode*) * static_cast<size_t>(capacity);
  const size_t itemsBytes = sizeof(JsonNode*) * kNodeListInitialCapacity;
  JsonHeap* from = nullptr;
  void* memory = JsonHeap::Allocate(heap, sizeof(MemberTable) + bucketBytes + itemsBytes, &from);
  if (!memory) return nullptr;
  auto* table = new (memory) MemberTable();
  table->heap = from;
  table->buckets = reinterpret_cast<JsonNode**>(table + 1);
  table->bucketsInline = true;
  table->order.items = table->buckets + capacity;
  table->order.capacity = kNodeListInitialCapacity;
  table->order.itemsInline = true;
  std::memset(table->buckets, 0, bucketBytes + itemsBytes);
  table->capacity = capacity;
  table->bucketMagic = BucketMagic(capacity);
  table->loadFactor = loadFactor;
  table->threshold = static_cast<int32_t>(static_cast<float>(capacity) * loadFactor);
  return table;
}

void FreeMemberTable(MemberTable* table) {
  if (!table) return;
  FreeLinks(table->buckets, table->bucketsInline, table->bucketsFrom);
  FreeLinks(table->order.items, table->order.itemsInline, table->order.itemsFrom);
  JsonHeap::Free(table->heap, table);
}

static bool GrowTable(MemberTable* table) {
  if (table->capacity > (INT32_MAX - 1) / 2) return false;
  const int32_t grown = table->capacity * 2 + 1;
  JsonHeap* from = nullptr;
  JsonNode** buckets = NewLinks(table->heap, static_cast<size_t>(grown), &from);
  if (!buckets) return false;
  const uint64_t magic = BucketMagic(grown);
  // Every member is in the insertion order as well as in a chain; walking
  // that list reads the nodes in the order they were made, which for a
  // parsed list is the order they lie in memory.
  for (int32_t i = 0; i < table->order.count; ++i) {
    JsonNode* node = table->order.items[i];
    JsonNode*& head = buckets[BucketOf(node->keyHash, grown, magic)];
    node->next = head;
    head = node;
  }
  FreeLinks(table->buckets, table->bucketsInline, table->bucketsFrom);
  table->buckets = buckets;
  table->bucketsInline = false;
  table->bucketsFrom = from;
  table->capacity = grown;
  table->bucketMagic = magic;
  table->threshold = static_cast<int32_t>(static_cast<float>(grown) * table->loadFactor);
  return true;
}

// Keys are compared exactly as stored, after the hash.
static bool SameKey(const JsonNode* node, uint32_t hash, std::u16string_view key) {
  return node->keyHash == hash && node->key && node->key->length == key.size() &&
         std::memcmp(node->key->chars(), key.data(), key.size() * sizeof(char16_t)) == 0;
}

JsonNode* FindMember(const JsonNode* object, std::u16string_view key) {
  if (!object || object->type != JsonType::Object || !object->payload.object) return nullptr;
  const MemberTable* table = object->payload.object;
  if (table->capacity <= 0) return nullptr;
  const uint32_t hash = KeyHash(key);
  for (JsonNode* node = table->buckets[BucketOf(hash, table->capacity, table->bucketMagic)]; node;
       node = node->next)
    if (SameKey(node, hash, key)) return node;
  return nullptr;
}

// position < 0: append a new key at the end of the insertion order.
static bool StoreMemberIn(JsonNode* object, int32_t position, std::u16string_view key, JsonNode* child,
                          JsonText* keyText) {
  if (!child || !object || object->type != JsonType::Object || !object->payload.object) {
    FreeJsonText(keyText);
    if (child) child->Release();
    return false;
  }
  MemberTable* table = object->payload.object;
  const uint32_t hash = KeyHash(key);
  if (table->capacity > 0) {
    JsonNode** link = &table->buckets[BucketOf(hash, table->capacity, table->bucketMagic)];
    for (; *link; link = &(*link)->next) {
      JsonNode* old = *link;
      if (!SameKey(old, hash, key)) continue;
      // Same name: the new node takes the old one's place everywhere.
      child->next = old->next;
      *link = child;
      child->key = old->key;
      child->keyHash = old->keyHash;
      child->parent = object;
      const int32_t at = ListIndexOf(&table->order, old);
      if (at >= 0) table->order.items[at] = child;
      old->key = nullptr;
      old->next = nullptr;
      old->parent = nullptr;
      old->Release();
      FreeJsonText(keyText);
      return true;
    }
  }
  if (position > table->count || (table->count >= table->threshold && !GrowTable(table))) {
    FreeJsonText(keyText);
    child->Release();
    return false;
  }
  if (!keyText) keyText = NewJsonText(key, child->heap);
  const bool ordered = keyText && (position < 0 ? ListAppend(&table->order, child, table->heap)
                                                : ListInsert(&table->order, position, child, table->heap));
  if (!ordered) {
    FreeJsonText(keyText);
    child->Release();
    return false;
  }
  JsonNode*& head = table->buckets[BucketOf(hash, table->capacity, table->bucketMagic)];
  child->key = keyText;
  child->keyHash = hash;
  child->next = head;
  head = child;
  child->parent = object;
  ++table->count;
  return true;
}

bool StoreMember(JsonNode* object, std::u16string_view key, JsonNode* child) {
  return StoreMemberIn(object, -1, key, child, nullptr);
}

bool StoreMemberWithKey(JsonNode* object, JsonText* keyText, JsonNode* child) {
  if (!keyText) {
    if (child) child->Release();
    return false;
  }
  return StoreMemberIn(object, -1, keyText->view(), child, keyText);
}

bool InsertMemberAt(JsonNode* object, int32_t position, std::u16string_view key, JsonNode* child) {
  // An existing name is replaced where it stands, whatever the position; a
  // new one needs a position from 0 to the count (StoreMemberIn checks the top).
  if (position < 0) {
    if (FindMember(object, key)) return StoreMemberIn(object, -1, key, child, nullptr);
    if (child) child->Release();
    return false;
  }
  return StoreMemberIn(object, position, key, child, nullptr);
}

bool RemoveMember(JsonNode* object, std::u16string_view key) {
  JsonNode* member = FindMember(object, key);
  if (!member) return false;
  UnlinkFromParent(member);
  member->Release();
  return true;
}

JsonNode* MemberAt(const JsonNode* object, int32_t index) {
  if (!object || object->type != JsonType::Object || !object->payload.object) return nullptr;
  const NodeList& order = object->payload.object->order;
  return index >= 0 && index < order.count ? order.items[index] : nullptr;
}

// ---------------------------------------------------------------- element lists

bool AppendElement(JsonNode* array, JsonNode* child) {
  if (!child) return false;
  if (!array || array->type != JsonType::Array || !array->payload.array ||
      !ListAppend(array->payload.array, child, array->payload.array->heap)) {
    child->Release();
    return false;
  }
  child->parent = array;
  return true;
}

bool InsertElement(JsonNode* array, int32_t index, JsonNode* child) {
  if (!child) return false;
  if (!array || array->type != JsonType::Array || !array->payload.array ||
      !ListInsert(array->payload.array, index, child, array->payload.array->heap)) {
    child->Release();
    return false;
  }
  child->parent = array;
  return true;
}

bool RemoveElementAt(JsonNode* array, int32_t index) {
  JsonNode* element = ElementAtIndex(array, index);
  if (!element) return false;
  ListRemoveAt(array->payload.array, index);
  element->parent = nullptr;
  element->Release();
  return true;
}

JsonNode* ElementAtIndex(const JsonNode* array, int32_t index) {
  if (!array || array->type != JsonType::Array || !array->payload.array) return nullptr;
  const NodeList* list = array->payload.array;
  return index >= 0 && index < list->count ? list->items[index] : nullptr;
}

bool ReplaceElementAt(JsonNode* array, int32_t index, JsonNode* child) {
  if (!child) return false;
  JsonNode* old = ElementAtIndex(array, index);
  if (!old) {
    child->Release();
    return false;
  }
  array->payload.array->items[index] = child;
  child->parent = array;
  old->parent = nullptr;
  old->Release();
  return true;
}

JsonNode** ChildLinks(const JsonNode* container, int32_t* count) {
  *count = 0;
  if (!container) return nullptr;
  if (container->type == JsonType::Array && container->payload.array) {
    *count = container->payload.array->count;
    return container->payload.array->items;
  }
  if (container->type == JsonType::Object && container->payload.object) {
    *count = container->payload.object->order.count;
    return container->payload.object->order.items;
  }
  return nullptr;
}

int32_t ChildCount(const JsonNode* container) {
  int32_t count = 0;
  ChildLinks(container, &count);
  return count;
}

// ---------------------------------------------------------------- deep copy

// The node alone: scalars with their value (numbers with fresh literals),
// containers empty.
static JsonNode* CopyShallow(const JsonNode* source) {
  switch (source->type) {
    case JsonType::Null: return MakeNullNode();
    case JsonType::Bool: return MakeBoolNode(source->payload.boolean != 0);
    case JsonType::String:
      return MakeStringNode(source->payload.string ? source->payload.string->chars() : u"",
                            source->payload.string ? source->payload.string->length : 0);
    case JsonType::Real: return MakeRealNode(source->payload.real);
    case JsonType::Integer: return MakeIntegerNode(source->payload.integer);
    case JsonType::Raw: return MakeRawNode(TextView(source->literal));
    case JsonType::Array: return MakeArrayNode();
    case JsonType::Object: return MakeObjectNode();
  }
  return nullptr;
}

JsonNode* DeepCopy(const JsonNode* source) {
  if (!source) return nullptr;
  JsonNode* root = CopyShallow(source);
  if (!root || ChildCount(source) == 0) return root;
  struct Frame {
    const JsonNode* source;
    JsonNode* copy;
    int32_t next;
  };
  PodStack<Frame> stack(kCopyStackInitial);
  if (!stack.push(Frame{source, root, 0})) {
    root->Release();
    return nullptr;
  }
  while (!stack.empty()) {
    Frame& frame = stack.top();
    int32_t count = 0;
    JsonNode** children = ChildLinks(frame.source, &count);
    if (frame.next >= count) {
      stack.pop();
      continue;
    }
    const JsonNode* child = children[frame.next++];
    JsonNode* copy = CopyShallow(child);
    JsonNode* into = frame.copy;
    const bool stored = into->type == JsonType::Array
                            ? AppendElement(into, copy)
                            : StoreMember(into, TextView(child->key), copy);
    if (!stored || (ChildCount(child) > 0 && !stack.push(Frame{child, copy, 0}))) {
      root->Release();
      return nullptr;
    }
  }
  return root;
}

}  // namespace zir
