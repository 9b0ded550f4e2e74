// Nodes, member tables and element lists.
#include "json_node.h"

#include <cmath>
#include <cstdio>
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
// DeepCopy keeps one frame for each container on the path from the root to where it is, so the
// stack grows with the nesting depth of the tree and not with its number of nodes.
constexpr size_t kCopyStackInitial = 64;
// Reals up to this magnitude that hold a whole number print as that number
// under "%.13g"; they are formatted without the C runtime.
constexpr double kPlainIntegerLimit = 1e13;
// Digits in the largest whole number below kPlainIntegerLimit: 9999999999999 has 13.
// GeneratesLiteral rejects longer literals before it formats anything.
constexpr size_t kPlainIntegerDigits = 13;
// The hash index: open addressing with linear probing, at most three
// quarters full, never fewer than 32 slots.
constexpr uint32_t kIndexMinimumSlots = 32;
constexpr uint32_t kFibonacciMultiplier = 0x9E3779B1u;

// One calloc block: this header, then `slots` node pointers, then `slots` 32-bit hashes. With
// 8-byte pointers and 32 slots the nodes start at byte 16, the hashes at byte 272, and the block
// ends at 400. The accessors compute these places from `slots`, so it must be set before either
// array is used.
struct MemberIndex {
  uint32_t shift;   // 32 - log2(slots): the slot is the top bits of the mixed hash
  uint32_t slots;
  uint32_t filled;  // members and tombstones
  uint32_t live;
  JsonNode** nodes() { return reinterpret_cast<JsonNode**>(this + 1); }
  const JsonNode* const* nodes() const { return reinterpret_cast<const JsonNode* const*>(this + 1); }
  uint32_t* hashes() { return reinterpret_cast<uint32_t*>(nodes() + slots); }
  const uint32_t* hashes() const { return reinterpret_cast<const uint32_t*>(nodes() + slots); }
};
static_assert(sizeof(MemberIndex) % sizeof(void*) == 0, "index header keeps the slots aligned");
// Address 1 cannot be a node, because nodes are aligned. Only the pointer is overwritten on
// removal; the slot's hash stays, so anything that reads a node out of the index has to compare
// with this value before following it.
static JsonNode* const kTombstone = reinterpret_cast<JsonNode*>(uintptr_t{1});

static JsonHeap* HeapOf(const JsonNode* node);
static JsonHeap* HeapOfBlock(const void* block, BlockOrigin origin);
static BlockOrigin OriginOf(bool fromHeap) { return fromHeap ? BlockOrigin::ParseHeap : BlockOrigin::ProcessHeap; }
static void FreeBlock(void* block, BlockOrigin origin);
static JsonNode* AllocateNode(JsonType type, JsonHeap* heap);
static void FreeNodeMemory(JsonNode* node);
static void DestroyNode(JsonNode* node);
static void EmptyStorage(JsonNode* node, bool freeTables, DeadList& dead);
static void ReleaseInto(JsonNode* child, DeadList& dead);
static void FreeDead(DeadList& dead);
static bool UnlinkFromParent(JsonNode* node);

static bool ListGrow(NodeList* list, JsonHeap* heap);
static JsonNode** NewLinks(JsonHeap* heap, size_t count, BlockOrigin* origin);
static bool ListAppend(NodeList* list, JsonNode* node, JsonHeap* heap);
static bool ListInsert(NodeList* list, int32_t index, JsonNode* node, JsonHeap* heap);
static void ListRemoveAt(NodeList* list, int32_t index);
static int32_t ListIndexOf(const NodeList* list, const JsonNode* node);
static NodeList* NewNodeList(JsonHeap* heap);
static void FreeNodeList(NodeList* list);
static bool GrowTable(MemberTable* table);
static JsonNode* FindIn(const MemberTable* table, uint32_t hash, std::u16string_view key);
static bool StoreMemberIn(JsonNode* object, int32_t position, std::u16string_view key, JsonNode* child,
                          JsonText* keyText);
static uint32_t SlotOf(const MemberIndex* index, uint32_t stored);
static uint32_t StoredHash(uint32_t hash);
static MemberIndex* NewMemberIndex(int32_t count);
static void IndexPut(MemberIndex* index, JsonNode* member, uint32_t stored);
static int64_t IndexSlotOf(const MemberIndex* index, const JsonNode* member);
static void IndexRemove(MemberIndex* index, const JsonNode* member);
static bool SetNumber(JsonNode* node, JsonType type, uint64_t bits, std::u16string_view literal);
static bool GeneratesLiteral(JsonType type, uint64_t bits, std::u16string_view literal);
static LiteralBox* NewBox(uint64_t bits, std::u16string_view literal, JsonHeap* heap);
static void FreeBox(LiteralBox* box);
static size_t FormatInteger(int64_t value, char16_t* out);
static size_t FormatReal(double value, char16_t* out);
static JsonNode* CopyShallow(const JsonNode* source);

// ---------------------------------------------------------------- blocks

static JsonHeap* HeapOf(const JsonNode* node) {
  // A node that is alive is itself a counted block of its heap, so the heap still exists and its
  // owner link can be read.
  return (node->flags & kNodeInParseHeap) ? JsonHeap::OwnerOf(node) : nullptr;
}

// The heap a block's owner takes its later blocks from (a sealed heap hands
// them on to the process heap).
static JsonHeap* HeapOfBlock(const void* block, BlockOrigin origin) {
  return origin == BlockOrigin::ParseHeap ? JsonHeap::OwnerOf(block) : nullptr;
}

static void FreeBlock(void* block, BlockOrigin origin) {
  // Inline items are part of their list's or table's own block and go away with it, so there is
  // nothing to free for them here.
  if (origin != BlockOrigin::Inline) JsonHeap::Free(block, origin == BlockOrigin::ParseHeap);
}

// ---------------------------------------------------------------- texts

constexpr size_t kLongestText = 0x1FFFFFFF;

// Makes a two-byte text, the form that member keys need. When `chars` is null, only the terminator
// is written, and the caller has room for `length` characters to fill in. The hash starts at 0 and
// means nothing until HashKeyText or StoreMemberIn sets it.
JsonText* NewJsonText(const char16_t* chars, size_t length, JsonHeap* heap) {
  if (length > kLongestText) return nullptr;
  bool fromHeap = false;
  auto* text = static_cast<JsonText*>(
      JsonHeap::Allocate(heap, sizeof(JsonText) + (length + 1) * sizeof(char16_t), &fromHeap));
  if (!text) return nullptr;
  text->length = static_cast<uint32_t>(length);
  text->origin = static_cast<uint32_t>(OriginOf(fromHeap));
  text->narrow = 0;
  text->hash = 0;
  if (length && chars) std::memcpy(text->chars(), chars, length * sizeof(char16_t));
  text->chars()[length] = u'\0';
  return text;
}

// One byte per character plus a terminator. The bytes are left unset for the caller to fill, and a
// null return covers both a length above the limit and a failed allocation.
static JsonText* NewNarrowText(size_t length, JsonHeap* heap) {
  if (length > kLongestText) return nullptr;
  bool fromHeap = false;
  auto* text = static_cast<JsonText*>(JsonHeap::Allocate(heap, sizeof(JsonText) + length + 1, &fromHeap));
  if (!text) return nullptr;
  text->length = static_cast<uint32_t>(length);
  text->origin = static_cast<uint32_t>(OriginOf(fromHeap));
  text->narrow = 1;
  text->hash = 0;
  text->bytes()[length] = 0;
  return text;
}

// Picks the narrow form when every character fits in one byte. OR-ing them all needs one test at
// the end: 0x61 | 0xE9 is 0xE9, so the text is narrow, while a single 0x20AC pushes the result
// past 0xFF and the text stays wide. An empty text is narrow.
JsonText* NewStringText(const char16_t* chars, size_t length, JsonHeap* heap) {
  char16_t any = 0;
  for (size_t i = 0; i < length; ++i) any |= chars[i];
  if (any >= 0x100) return NewJsonText(chars, length, heap);
  JsonText* text = NewNarrowText(length, heap);
  if (text)
    for (size_t i = 0; i < length; ++i) text->bytes()[i] = static_cast<unsigned char>(chars[i]);
  return text;
}

JsonText* NewStringText(const char* latin1, size_t length, JsonHeap* heap) {
  JsonText* text = NewNarrowText(length, heap);
  if (text && length) std::memcpy(text->bytes(), latin1, length);
  return text;
}

JsonText* CopyJsonText(const JsonText* text, JsonHeap* heap) {
  if (!text->narrow) return NewJsonText(text->chars(), text->length, heap);
  return NewStringText(reinterpret_cast<const char*>(text->bytes()), text->length, heap);
}

// A wide text is viewed where it is, a narrow one is widened into `scratch`. The view therefore
// lasts only as long as both the text and `scratch` stay unchanged, and a scratch string shared by
// two calls can invalidate the first view.
std::u16string_view StringView(const JsonText* text, std::u16string& scratch) {
  if (!text) return {};
  if (!text->narrow) return text->view();
  scratch.resize(text->length);
  for (size_t i = 0; i < text->length; ++i) scratch[i] = text->bytes()[i];
  return scratch;
}

JsonText* NewJsonText(std::u16string_view text, JsonHeap* heap) {
  return NewJsonText(text.data(), text.size(), heap);
}

void FreeJsonText(JsonText* text) {
  if (text) FreeBlock(text, static_cast<BlockOrigin>(text->origin));
}

// ---------------------------------------------------------------- literals

static LiteralBox* NewBox(uint64_t bits, std::u16string_view literal, JsonHeap* heap) {
  bool fromHeap = false;
  auto* box = static_cast<LiteralBox*>(JsonHeap::Allocate(heap, sizeof(LiteralBox), &fromHeap));
  if (!box) return nullptr;
  box->literal = NewJsonText(literal, heap);
  if (!box->literal) {
    JsonHeap::Free(box, fromHeap);
    return nullptr;
  }
  // A boxed node's payload holds the pointer to this box, so the number's own bits have to live
  // here. Code that wants the value must look at kLiteralBoxed before it reads the payload as a
  // number.
  box->bits = bits;
  box->fromHeap = fromHeap;
  return box;
}

static void FreeBox(LiteralBox* box) {
  FreeJsonText(box->literal);
  JsonHeap::Free(box, box->fromHeap);
}

// The text comes from one of three places: the box, a constant, or `buffer`, where an implied
// number is formatted on each call. The caller has to keep both node and buffer unchanged while it
// uses the view. A node with neither literal flag, such as a string or a container, gives an empty
// view.
std::u16string_view LiteralView(const JsonNode* node, char16_t (&buffer)[kLiteralBufferLength]) {
  if (node->flags & kLiteralBoxed) return node->payload.box->literal->view();
  if (!(node->flags & kLiteralImplied)) return {};
  switch (node->type) {
    case JsonType::Null: return u"null";
    case JsonType::Bool: return node->payload.boolean ? u"true" : u"false";
    case JsonType::Real: return std::u16string_view(buffer, FormatReal(node->payload.real, buffer));
    case JsonType::Integer: return std::u16string_view(buffer, FormatInteger(node->payload.integer, buffer));
    default: return {};
  }
}

std::u16string LiteralOfNode(const JsonNode* node) {
  char16_t buffer[kLiteralBufferLength];
  return std::u16string(LiteralView(node, buffer));
}

// Plain decimal with a leading "-" when negative.
static size_t FormatInteger(int64_t value, char16_t* out) {
  char16_t digits[24];
  size_t n = 0;
  // Negating in unsigned arithmetic keeps the smallest int64 defined: its magnitude
  // 9223372036854775808 does not fit in an int64_t but does fit here. The digits come out lowest
  // first and are reversed on the way to `out`, which gets no terminator.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[n++] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  size_t length = 0;
  if (value < 0) out[length++] = u'-';
  while (n) out[length++] = digits[--n];
  return length;
}

// "%.13g"; a whole number below 1e13 prints as its digits, so those skip
// the C runtime (a manifest's sizes are read back and written this way).
static size_t FormatReal(double value, char16_t* out) {
  // Negative zero is kept off the integer path, since the cast would lose its sign and print "0"
  // instead of "-0". NaN fails the first comparison and infinity is not below the limit, so
  // neither reaches the cast.
  if (std::fabs(value) < kPlainIntegerLimit && value == std::floor(value) && !(value == 0 && std::signbit(value)))
    return FormatInteger(static_cast<int64_t>(value), out);
  char narrow[kLiteralBufferLength];
  const int n = std::snprintf(narrow, sizeof(narrow), "%.13g", value);
  size_t length = 0;
  for (; n > 0 && length < static_cast<size_t>(n) && length + 1 < kLiteralBufferLength; ++length)
    out[length] = static_cast<char16_t>(static_cast<unsigned char>(narrow[length]));
  return length;
}

// Whether the value generates exactly this literal, so the node need not
// keep it: true for the whole numbers a manifest is made of (sizes, counts),
// false for 1.50, 1e3, 007 or +7, which keep their text.
static bool GeneratesLiteral(JsonType type, uint64_t bits, std::u16string_view literal) {
  // The sign is not counted as a digit, so "-1234567890123" still passes with 13 digits. A lone
  // "-" or an empty literal has no digits and returns false.
  const size_t sign = !literal.empty() && literal[0] == u'-' ? 1 : 0;
  const size_t digits = literal.size() - sign;
  if (digits == 0 || digits > kPlainIntegerDigits) return false;
  for (size_t i = sign; i < literal.size(); ++i)
    if (literal[i] < u'0' || literal[i] > u'9') return false;
  char16_t buffer[kLiteralBufferLength];
  JsonNode::Payload payload{bits};
  // The final test is to format the value and compare. "42" matches and needs no box; "007" parses
  // to 7, prints "7" and is kept. "-0" matches as a real but not as an integer, which prints "0".
  // A false answer for a long literal costs a box, never a wrong text.
  const size_t n = type == JsonType::Integer ? FormatInteger(payload.integer, buffer) : FormatReal(payload.real, buffer);
  return std::u16string_view(buffer, n) == literal;
}

// ---------------------------------------------------------------- node life

void JsonNode::Release() {
  if (refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) DestroyNode(this);
}

// Leaves the payload zero and both literal flags clear, but the type as it was. Callers set the
// new type and payload right after it, and they finish everything that can fail before they call
// it.
void JsonNode::DropContent() {
  DeadList dead(kDeadListInitial);
  EmptyStorage(this, true, dead);
  FreeDead(dead);
}

static JsonNode* AllocateNode(JsonType type, JsonHeap* heap) {
  bool fromHeap = false;
  void* memory = JsonHeap::Allocate(heap, sizeof(JsonNode), &fromHeap);
  if (!memory) return nullptr;
  auto* node = new (memory) JsonNode();
  node->type = type;
  // The flag is the only record of where the node's memory came from. HeapOf and FreeNodeMemory
  // both depend on it, so later changes to the flags must keep this bit, as the masks and |= in
  // this code do.
  if (fromHeap) node->flags = kNodeInParseHeap;
  return node;
}

// Frees the key and the node's own block, not its content: a string, box or table still in the
// payload would be lost. EmptyStorage has to run first unless the payload is known to hold
// nothing, as on the failure paths of the Make functions.
static void FreeNodeMemory(JsonNode* node) {
  FreeJsonText(node->key);
  // Read before the destructor runs, because the flags belong to the node that it ends.
  const bool fromHeap = node->flags & kNodeInParseHeap;
  node->~JsonNode();
  JsonHeap::Free(node, fromHeap);
}

// Runs when the last reference is gone. The node leaves its container first, so no list or index
// keeps its address. EmptyStorage then cuts the children's parent links, which lets the node's
// memory go before the children on `dead` are worked through.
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
  // The box has to be freed while its flag is still set, since the flags are cleared just below
  // and the type alone does not tell a boxed number from a plain one. Zeroing the payload keeps
  // the freed pointer from being seen again.
  if (node->flags & kLiteralBoxed) {
    FreeBox(node->payload.box);
    node->payload.bits = 0;
  }
  node->flags &= static_cast<uint8_t>(~(kLiteralImplied | kLiteralBoxed));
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
        // ClearNode comes this way: the list and its grown items stay for reuse. The size to wipe
        // is taken from `count`, so the count can be reset only afterwards.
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
        // The index still points at the members just released, so it cannot outlive them. With a
        // null index FindIn scans the order list, which is empty now, and StoreMemberIn builds a
        // new index once enough members are back. The capacity and threshold keep their grown
        // values.
        FreeMemberIndex(table->index);
        table->index = nullptr;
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

// Gives up a container's reference to one child. The key belongs to the membership and not to the
// value, so it is freed even when a handle keeps the child alive; such a child goes on with
// neither parent nor key.
static void ReleaseInto(JsonNode* child, DeadList& dead) {
  child->parent = nullptr;
  FreeJsonText(child->key);
  child->key = nullptr;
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
    // The node is taken off before EmptyStorage pushes its children onto the same stack. Each
    // round frees one node and may add many, so a deeply nested tree needs a longer list but no
    // deeper call stack.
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
    const int32_t at = ListIndexOf(&table->order, node);
    if (at >= 0) {
      // Has to come before the key is freed below: the index finds the member's slot through the
      // hash in its key.
      if (table->index) IndexRemove(table->index, node);
      ListRemoveAt(&table->order, at);
      --table->count;
    }
  }
  node->parent = nullptr;
  FreeJsonText(node->key);
  node->key = nullptr;
  return true;
}

// Releases the container's reference only if there was a container, so calling it again on a node
// already detached changes nothing. The node may be destroyed here unless the caller holds a
// reference of its own.
void DetachNode(JsonNode* node) {
  if (node && UnlinkFromParent(node)) node->Release();
}

// ---------------------------------------------------------------- making nodes

JsonNode* MakeObjectNode(JsonHeap* heap) {
  JsonNode* node = AllocateNode(JsonType::Object, heap);
  if (!node) return nullptr;
  // The heap is taken from the node, not from the argument: if the node itself had to come from
  // the process heap, its table does too. Later growth follows the table's own origin in the same
  // way.
  node->payload.object = NewMemberTable(kMemberTableInitialCapacity, kMemberTableLoadFactor, HeapOf(node));
  if (!node->payload.object) {
    FreeNodeMemory(node);
    return nullptr;
  }
  return node;
}

// The payload stays null until AdoptMembers or ConvertToObject supplies a table. Until then
// lookups find nothing, ChildLinks reports no children, and StoreMember fails and releases its
// child.
JsonNode* MakeTablelessObjectNode(JsonHeap* heap) { return AllocateNode(JsonType::Object, heap); }

JsonNode* MakeArrayNode(JsonHeap* heap) {
  JsonNode* node = AllocateNode(JsonType::Array, heap);
  if (!node) return nullptr;
  node->payload.array = NewNodeList(HeapOf(node));
  if (!node->payload.array) {
    FreeNodeMemory(node);
    return nullptr;
  }
  return node;
}

JsonNode* MakeNullNode(JsonHeap* heap) {
  JsonNode* node = AllocateNode(JsonType::Null, heap);
  if (node) node->flags |= kLiteralImplied;
  return node;
}

JsonNode* MakeBoolNode(bool value, JsonHeap* heap) {
  JsonNode* node = AllocateNode(JsonType::Bool, heap);
  if (node) {
    node->payload.boolean = value ? 1 : 0;
    node->flags |= kLiteralImplied;
  }
  return node;
}

// The node starts as Null, so if the literal's box cannot be made there is no content to drop and
// freeing the bare node is enough. MakeIntegerNode and MakeStringNode work the same way.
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

// Takes over `text` whatever happens: it ends up in the node or is freed here. A null text gives a
// null node, so the result of a text maker can be passed in unchecked.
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

// The literal is boxed without being checked or compared, since no value exists that could
// generate it again. The bits in the box are just zero.
JsonNode* MakeRawNode(std::u16string_view literal) {
  JsonNode* node = AllocateNode(JsonType::Raw, nullptr);
  if (!node) return nullptr;
  node->payload.box = NewBox(0, literal, nullptr);
  if (!node->payload.box) {
    FreeNodeMemory(node);
    return nullptr;
  }
  node->flags |= kLiteralBoxed;
  return node;
}

// ---------------------------------------------------------------- values in place

// The box (when the literal must be kept) is made before anything is
// dropped, so running out of memory leaves the node as it was.
static bool SetNumber(JsonNode* node, JsonType type, uint64_t bits, std::u16string_view literal) {
  LiteralBox* box = nullptr;
  if (!literal.empty() && !GeneratesLiteral(type, bits, literal)) {
    box = NewBox(bits, literal, HeapOf(node));
    if (!box) return false;
  }
  // Nothing after this point can fail. By now the literal has been compared or copied, so it may
  // even have pointed into the node's old box.
  node->DropContent();
  node->type = type;
  if (box) {
    node->payload.box = box;
    node->flags |= kLiteralBoxed;
  } else {
    node->payload.bits = bits;
    node->flags |= kLiteralImplied;
  }
  return true;
}

bool SetNodeNull(JsonNode* node) {
  if (!node) return false;
  node->DropContent();
  node->type = JsonType::Null;
  node->flags |= kLiteralImplied;
  return true;
}

bool SetNodeBool(JsonNode* node, bool value) {
  if (!node) return false;
  node->DropContent();
  node->type = JsonType::Bool;
  node->payload.boolean = value ? 1 : 0;
  node->flags |= kLiteralImplied;
  return true;
}

bool SetNodeReal(JsonNode* node, double value, std::u16string_view literal) {
  if (!node) return false;
  JsonNode::Payload payload{0};
  payload.real = value;
  return SetNumber(node, JsonType::Real, payload.bits, literal);
}

bool SetNodeInteger(JsonNode* node, int64_t value, std::u16string_view literal) {
  if (!node) return false;
  JsonNode::Payload payload{0};
  payload.integer = value;
  return SetNumber(node, JsonType::Integer, payload.bits, literal);
}

bool SetNodeString(JsonNode* node, const char16_t* chars, size_t length) {
  if (!node) return false;
  // The copy is made before the old content goes. That leaves the node untouched when memory runs
  // out, and lets `chars` point into the string being replaced.
  JsonText* text = NewStringText(chars, length, HeapOf(node));
  if (!text) return false;
  node->DropContent();
  node->type = JsonType::String;
  node->payload.string = text;
  return true;
}

// Owns `text` from the call on, including the failing cases: with a null node the text is freed
// and the result is false.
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

// Empties without changing the type. Arrays and objects keep their list or table for reuse, while
// a string loses its text. A number or boolean becomes zero and loses its literal flags, so
// LiteralView then returns an empty view for it.
void ClearNode(JsonNode* node) {
  if (!node) return;
  DeadList dead(kDeadListInitial);
  EmptyStorage(node, false, dead);
  FreeDead(dead);
}

// A node that already is an object with a table keeps its members and succeeds at once. Otherwise
// the new table is made first, so a failure leaves the old value in place.
bool ConvertToObject(JsonNode* node) {
  if (!node) return false;
  if (node->type == JsonType::Object && node->payload.object) return true;
  MemberTable* table = NewMemberTable(kMemberTableInitialCapacity, kMemberTableLoadFactor, HeapOf(node));
  if (!table) return false;
  node->DropContent();
  node->type = JsonType::Object;
  node->payload.object = table;
  return true;
}

bool ConvertToArray(JsonNode* node) {
  if (!node) return false;
  if (node->type == JsonType::Array && node->payload.array) return true;
  NodeList* list = NewNodeList(HeapOf(node));
  if (!list) return false;
  node->DropContent();
  node->type = JsonType::Array;
  node->payload.array = list;
  return true;
}

// ---------------------------------------------------------------- node lists

// A zeroed array of links; from the parse heap while it is open.
static JsonNode** NewLinks(JsonHeap* heap, size_t count, BlockOrigin* origin) {
  bool fromHeap = false;
  auto* links = static_cast<JsonNode**>(JsonHeap::Allocate(heap, count * sizeof(JsonNode*), &fromHeap));
  if (links) std::memset(links, 0, count * sizeof(JsonNode*));
  *origin = OriginOf(fromHeap);
  return links;
}

// `heap`: the heap of the list's owner.
static bool ListGrow(NodeList* list, JsonHeap* heap) {
  // Keeps 2n + 1 within int32_t: a capacity of 1073741823 can still grow, to exactly 2147483647,
  // and anything above it is refused.
  if (list->capacity > (INT32_MAX - 1) / 2) return false;
  const int32_t grown = list->capacity * 2 + 1;
  BlockOrigin origin = BlockOrigin::ProcessHeap;
  JsonNode** items = NewLinks(heap, static_cast<size_t>(grown), &origin);
  if (!items) return false;
  if (list->count) std::memcpy(items, list->items, sizeof(JsonNode*) * list->count);
  // The old items are freed only after they are copied. For the first items, stored inline, this
  // does nothing, and their space stays unused inside the list's block until the list itself is
  // freed.
  FreeBlock(list->items, list->itemsOrigin);
  list->items = items;
  list->itemsOrigin = origin;
  list->capacity = grown;
  return true;
}

static bool ListAppend(NodeList* list, JsonNode* node, JsonHeap* heap) {
  if (list->count >= list->capacity && !ListGrow(list, heap)) return false;
  list->items[list->count++] = node;
  return true;
}

// An index equal to the count is allowed and appends; the memmove then moves zero bytes. The
// caller keeps its reference to `node` when this fails, and the public functions above it release
// the child in that case.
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
  bool fromHeap = false;
  const size_t itemsBytes = sizeof(JsonNode*) * kNodeListInitialCapacity;
  void* memory = JsonHeap::Allocate(heap, sizeof(NodeList) + itemsBytes, &fromHeap);
  if (!memory) return nullptr;
  auto* list = new (memory) NodeList();
  list->origin = OriginOf(fromHeap);
  // The first items start right behind the list header, so the list must never be moved or copied:
  // `items` would go on pointing into the old block.
  list->items = reinterpret_cast<JsonNode**>(list + 1);
  std::memset(list->items, 0, itemsBytes);
  list->capacity = kNodeListInitialCapacity;
  list->itemsOrigin = BlockOrigin::Inline;
  return list;
}

static void FreeNodeList(NodeList* list) {
  if (!list) return;
  FreeBlock(list->items, list->itemsOrigin);
  FreeBlock(list, list->origin);
}

// ---------------------------------------------------------------- member tables

uint32_t KeyHash(std::u16string_view key) {
  // Over the UTF-16LE bytes from the last to the first: high byte, then low.
  // Two steps of h * 31 + b per character, folded into one multiplication.
  uint32_t h = 0;
  for (size_t i = key.size(); i-- > 0;) {
    const uint32_t c = key[i];
    h = h * (31u * 31u) + (c >> 8) * 31u + (c & 0xFFu);
  }
  return h;
}

// The key must be a wide text, because hashing and comparing both read its two-byte characters.
// Code that later looks a member up relies on this stored value, so it has to be set before the
// key goes into a table or an index.
uint32_t HashKeyText(JsonText* key) {
  key->hash = KeyHash(key->view());
  return key->hash;
}

// The table and its first order items in one block.
MemberTable* NewMemberTable(int32_t capacity, float loadFactor, JsonHeap* heap) {
  // The load factor test is written with a negation so that NaN is refused as well: every
  // comparison with NaN is false.
  if (capacity < 0 || !(loadFactor > kMemberTableMinLoadFactor) || capacity > (INT32_MAX - 1) / 2) return nullptr;
  const size_t itemsBytes = sizeof(JsonNode*) * kNodeListInitialCapacity;
  bool fromHeap = false;
  void* memory = JsonHeap::Allocate(heap, sizeof(MemberTable) + itemsBytes, &fromHeap);
  if (!memory) return nullptr;
  auto* table = new (memory) MemberTable();
  table->order.origin = OriginOf(fromHeap);
  table->order.items = reinterpret_cast<JsonNode**>(table + 1);
  table->order.capacity = kNodeListInitialCapacity;
  table->order.itemsOrigin = BlockOrigin::Inline;
  std::memset(table->order.items, 0, itemsBytes);
  table->capacity = capacity;
  table->loadFactor = loadFactor;
  table->threshold = static_cast<int32_t>(static_cast<float>(capacity) * loadFactor);
  return table;
}

// Frees the blocks only. The members' references are not released here, so EmptyStorage does that
// before it calls this.
void FreeMemberTable(MemberTable* table) {
  if (!table) return;
  FreeBlock(table->order.items, table->order.itemsOrigin);
  FreeMemberIndex(table->index);
  FreeBlock(table, table->order.origin);
}

// The bucket count a chained table would grow to: twice plus one.
static bool GrowTable(MemberTable* table) {
  if (table->capacity > (INT32_MAX - 1) / 2) return false;
  table->capacity = table->capacity * 2 + 1;
  table->threshold = static_cast<int32_t>(static_cast<float>(table->capacity) * table->loadFactor);
  return true;
}

// Gives an object all its members at once, in a block of exactly the right size. The index is
// taken over in every case: stored on success, freed when it is empty or memory runs out. The
// members' references pass to the table only on success. Their keys, key hashes and parent links
// are not set here, so the caller has to see to them.
bool AdoptMembers(JsonNode* object, JsonNode* const* members, int32_t count, MemberIndex* index) {
  MemberTable* old = object->payload.object;
  if (count == 0) {
    FreeMemberIndex(index);
    if (old) return true;
    object->payload.object = NewMemberTable(kMemberTableInitialCapacity, kMemberTableLoadFactor, HeapOf(object));
    return object->payload.object != nullptr;
  }
  bool fromHeap = false;
  const size_t itemsBytes = sizeof(JsonNode*) * static_cast<size_t>(count);
  void* memory = JsonHeap::Allocate(HeapOf(object), sizeof(MemberTable) + itemsBytes, &fromHeap);
  if (!memory) {
    FreeMemberIndex(index);
    return false;
  }
  auto* table = new (memory) MemberTable();
  table->order.origin = OriginOf(fromHeap);
  table->capacity = old ? old->capacity : kMemberTableInitialCapacity;
  table->loadFactor = old ? old->loadFactor : kMemberTableLoadFactor;
  table->threshold = old ? old->threshold : static_cast<int32_t>(table->capacity * table->loadFactor);
  // The growth the members' insertion one by one would have caused.
  for (int32_t k = 0; k < count; ++k)
    if (k >= table->threshold) GrowTable(table);
  table->order.items = reinterpret_cast<JsonNode**>(table + 1);
  std::memcpy(table->order.items, members, itemsBytes);
  table->order.count = count;
  table->order.capacity = count;
  table->order.itemsOrigin = BlockOrigin::Inline;
  table->count = count;
  // Without an index the lookups scan: slower, never wrong.
  table->index = index || count <= kMemberScanLimit ? index : BuildMemberIndex(members, count);
  FreeMemberTable(old);
  object->payload.object = table;
  return true;
}

// Keys are compared exactly as stored, after the hash.
bool SameKey(const JsonNode* node, uint32_t hash, std::u16string_view key) {
  // The hash and length tests come first, so the characters are compared only when both agree. The
  // length test also keeps memcmp within both texts.
  return node->key && node->key->hash == hash && node->key->length == key.size() &&
         std::memcmp(node->key->chars(), key.data(), key.size() * sizeof(char16_t)) == 0;
}

static JsonNode* FindIn(const MemberTable* table, uint32_t hash, std::u16string_view key) {
  if (table->index) return IndexFind(table->index, hash, key);
  for (int32_t i = 0; i < table->order.count; ++i)
    if (SameKey(table->order.items[i], hash, key)) return table->order.items[i];
  return nullptr;
}

JsonNode* FindMember(const JsonNode* object, std::u16string_view key) {
  if (!object || object->type != JsonType::Object || !object->payload.object) return nullptr;
  return FindIn(object->payload.object, KeyHash(key), key);
}

// position < 0: append a new key at the end of the insertion order.
static bool StoreMemberIn(JsonNode* object, int32_t position, std::u16string_view key, JsonNode* child,
                          JsonText* keyText) {
  // The child's reference and `keyText` are taken over whether or not the store succeeds, so
  // callers must not release either afterwards. `key` may be a view of `keyText` itself, which is
  // why the text is freed only where `key` is no longer needed.
  if (!child || !object || object->type != JsonType::Object || !object->payload.object) {
    FreeJsonText(keyText);
    if (child) child->Release();
    return false;
  }
  MemberTable* table = object->payload.object;
  const uint32_t hash = KeyHash(key);
  if (JsonNode* old = FindIn(table, hash, key)) {
    // Same name: the new node takes the old one's place everywhere.
    child->key = old->key;
    child->parent = object;
    const int32_t at = ListIndexOf(&table->order, old);
    if (at >= 0) table->order.items[at] = child;
    // The index finds the old member by the hash in its key, so this has to run before that key is
    // cleared below. The key text itself passed to the child, and the old node must let go of it
    // or its release would free a key still in use.
    if (table->index) IndexReplace(table->index, old, child);
    old->key = nullptr;
    old->parent = nullptr;
    old->Release();
    FreeJsonText(keyText);
    return true;
  }
  // Checked after the lookup, so a position that is too large does not stop an existing name from
  // being replaced.
  if (position > table->count || (table->count >= table->threshold && !GrowTable(table))) {
    FreeJsonText(keyText);
    child->Release();
    return false;
  }
  if (!keyText) keyText = NewJsonText(key, HeapOf(child));
  JsonHeap* heap = HeapOfBlock(table, table->order.origin);
  const bool ordered = keyText && (position < 0 ? ListAppend(&table->order, child, heap)
                                                : ListInsert(&table->order, position, child, heap));
  if (!ordered) {
    FreeJsonText(keyText);
    child->Release();
    return false;
  }
  // Set before the index steps below, since both IndexAdd and BuildMemberIndex read the hash from
  // the member's key and not from an argument.
  keyText->hash = hash;
  child->key = keyText;
  child->parent = object;
  ++table->count;
  // A failed index leaves the lookups to scanning.
  if (table->index)
    IndexAdd(table->index, child, table->order.count);
  else if (table->order.count > kMemberScanLimit)
    table->index = BuildMemberIndex(table->order.items, table->order.count);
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
  // The view passed as `key` lies inside the text passed along with it, so a new member keeps this
  // very text and no second copy is made. If the name already exists, the old text stays and this
  // one is freed.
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

// ---------------------------------------------------------------- hash index

// A probe reads only the hash array until a hash matches: 0 marks an empty
// slot, so a hash of 0 is kept as 1 (the names' own hashes settle such a
// tie). A removed member leaves a tombstone that keeps its hash, so probing
// goes on past it.
static uint32_t StoredHash(uint32_t hash) { return hash ? hash : 1u; }

// `stored`: the hash as the index keeps it.
static uint32_t SlotOf(const MemberIndex* index, uint32_t stored) {
  // The multiplication mixes the low bits into the high ones, and the shift keeps as many top bits
  // as the table has slots. With 32 slots the shift is 27: stored hash 1 gives slot 19 and stored
  // hash 2 gives slot 7, so neighbouring hashes spread out.
  return (stored * kFibonacciMultiplier) >> index->shift;
}

// Room for `count` members at most three quarters full.
static MemberIndex* NewMemberIndex(int32_t count) {
  uint32_t slots = kIndexMinimumSlots, bits = 5;
  // The extra 4 leaves room for one more member within three quarters. For 23 members 23 * 4 + 4 =
  // 96 equals 32 * 3, so 32 slots do; 24 members give 100 and need 64. The slot count stays a
  // power of two, as the probe mask and the shift require.
  while (slots < 0x40000000u && static_cast<uint64_t>(slots) * 3 < static_cast<uint64_t>(count) * 4 + 4) {
    slots *= 2;
    ++bits;
  }
  const size_t bytes = sizeof(MemberIndex) + slots * (sizeof(JsonNode*) + sizeof(uint32_t));
  // Zeroed memory makes every slot empty from the start. The index comes from the process heap
  // even for a parsed object, so FreeMemberIndex can free it without an origin.
  auto* index = static_cast<MemberIndex*>(std::calloc(1, bytes));
  if (!index) return nullptr;
  index->shift = 32 - bits;
  index->slots = slots;
  return index;
}

MemberIndex* BuildMemberIndex(JsonNode* const* members, int32_t count) {
  MemberIndex* index = NewMemberIndex(count);
  if (!index) return nullptr;
  for (int32_t i = 0; i < count; ++i) IndexPut(index, members[i], StoredHash(members[i]->key->hash));
  return index;
}

void FreeMemberIndex(MemberIndex* index) { std::free(index); }

// Adds without looking for an equal key or reusing tombstones, so the caller must know that the
// name is new. The loop ends only at an empty slot, which the callers provide by sizing the index
// first.
static void IndexPut(MemberIndex* index, JsonNode* member, uint32_t stored) {
  const uint32_t mask = index->slots - 1;
  uint32_t* hashes = index->hashes();
  uint32_t i = SlotOf(index, stored);
  while (hashes[i]) i = (i + 1) & mask;
  hashes[i] = stored;
  index->nodes()[i] = member;
  ++index->filled;
  ++index->live;
}

JsonNode* IndexFind(const MemberIndex* index, uint32_t hash, std::u16string_view key) {
  const uint32_t mask = index->slots - 1;
  const uint32_t* hashes = index->hashes();
  const uint32_t stored = StoredHash(hash);
  for (uint32_t i = SlotOf(index, stored); hashes[i]; i = (i + 1) & mask) {
    if (hashes[i] != stored) continue;
    const JsonNode* node = index->nodes()[i];
    // The tombstone test must come first, as the key is read right after it. Comparing the key's
    // own hash then separates a real 0 from a real 1, which share the stored value 1.
    if (node == kTombstone || node->key->hash != hash) continue;
    const JsonText* name = node->key;
    if (name->length == key.size() && std::memcmp(name->chars(), key.data(), key.size() * sizeof(char16_t)) == 0)
      return const_cast<JsonNode*>(node);
  }
  return nullptr;
}

bool IndexAdd(MemberIndex*& index, JsonNode* member, int32_t count) {
  // Tombstones count as filled, because a probe has to pass them too. With 32 slots the 24th entry
  // still fits (24 * 4 = 96), while a 25th leads to a new index.
  if ((static_cast<uint64_t>(index->filled) + 1) * 4 > static_cast<uint64_t>(index->slots) * 3) {
    // Full: a larger index, filled from the old one's slots (the members'
    // hashes are there, no member needs to be read).
    MemberIndex* grown = NewMemberIndex(count);
    if (!grown) {
      FreeMemberIndex(index);
      index = nullptr;
      return false;
    }
    const uint32_t* hashes = index->hashes();
    JsonNode* const* nodes = index->nodes();
    for (uint32_t i = 0; i < index->slots; ++i)
      if (hashes[i] && nodes[i] != kTombstone) IndexPut(grown, nodes[i], hashes[i]);
    FreeMemberIndex(index);
    index = grown;
  }
  IndexPut(index, member, StoredHash(member->key->hash));
  return true;
}

// Compares addresses, not names, so it finds exactly this node. The member must still have its
// key, and that key's hash must not have changed since the member was put in.
static int64_t IndexSlotOf(const MemberIndex* index, const JsonNode* member) {
  const uint32_t mask = index->slots - 1;
  const uint32_t* hashes = index->hashes();
  for (uint32_t i = SlotOf(index, StoredHash(member->key->hash)); hashes[i]; i = (i + 1) & mask)
    if (index->nodes()[i] == member) return i;
  return -1;
}

// Builds the index and removes repeated names in one pass. On success `members` is closed up in
// place, `*count` is the number kept, and each dropped node has been released. On failure it
// returns null with members and count untouched, so repeated names are still there. `hashes` runs
// parallel to the original order, and each key must already carry the same hash.
MemberIndex* IndexMembersOnce(JsonNode** members, const uint32_t* hashes, int32_t* count) {
  constexpr int32_t kAhead = 8;  // slots asked for this many members early
  const int32_t total = *count;
  MemberIndex* index = NewMemberIndex(total);
  if (!index) return nullptr;
  const uint32_t mask = index->slots - 1;
  uint32_t* stored = index->hashes();
  JsonNode** nodes = index->nodes();
  // While filling, a slot holds the position of its member in `members`,
  // which closes up behind the reading position.
  int32_t kept = 0;
  for (int32_t i = 0; i < total; ++i) {
#if defined(__GNUC__) || defined(__clang__)
    if (i + kAhead < total) __builtin_prefetch(stored + SlotOf(index, StoredHash(hashes[i + kAhead])));
#endif
    JsonNode* member = members[i];
    const uint32_t hash = StoredHash(hashes[i]);
    uint32_t slot = SlotOf(index, hash);
    bool repeated = false;
    for (; stored[slot]; slot = (slot + 1) & mask) {
      if (stored[slot] != hash) continue;
      // The slot holds a position and not yet a node, because a later repeat may put another node
      // at that position. Position 0 looks like a null pointer here, which does no harm: the
      // stored hash decides whether a slot is in use.
      const size_t at = reinterpret_cast<uintptr_t>(nodes[slot]);
      JsonNode* earlier = members[at];
      if (!SameKey(earlier, hashes[i], member->key->view())) continue;
      // The later value wins, in the earlier one's place and under its name.
      JsonText* own = member->key;
      member->key = earlier->key;
      // The two nodes swap key texts, so the kept member has the first one's name and the dropped
      // node frees the other text. For {"a":1,"b":2,"a":3} the result is "a" = 3 followed by "b" =
      // 2, with a count of 2.
      earlier->key = own;
      earlier->parent = nullptr;
      members[at] = member;
      earlier->Release();
      repeated = true;
      break;
    }
    if (repeated) continue;
    stored[slot] = hash;
    nodes[slot] = reinterpret_cast<JsonNode*>(static_cast<uintptr_t>(kept));
    members[kept++] = member;
    ++index->filled;
    ++index->live;
  }
  // Every position is final now, so the slots can be turned into the node pointers that IndexFind
  // expects.
  for (uint32_t slot = 0; slot < index->slots; ++slot)
    if (stored[slot]) nodes[slot] = members[reinterpret_cast<uintptr_t>(nodes[slot])];
  *count = kept;
  return index;
}

void IndexReplace(MemberIndex* index, JsonNode* old, JsonNode* member) {
  const int64_t at = IndexSlotOf(index, old);
  if (at >= 0) index->nodes()[at] = member;
}

static void IndexRemove(MemberIndex* index, const JsonNode* member) {
  const int64_t at = IndexSlotOf(index, member);
  if (at < 0) return;
  // The hash stays and `filled` is not lowered. If the slot became empty, a probe for a member
  // placed beyond it would stop here and miss it.
  index->nodes()[at] = kTombstone;
  --index->live;
}

// ---------------------------------------------------------------- element lists

bool AppendElement(JsonNode* array, JsonNode* child) {
  if (!child) return false;
  if (!array || array->type != JsonType::Array || !array->payload.array ||
      !ListAppend(array->payload.array, child, HeapOfBlock(array->payload.array, array->payload.array->origin))) {
    child->Release();
    return false;
  }
  child->parent = array;
  return true;
}

bool InsertElement(JsonNode* array, int32_t index, JsonNode* child) {
  if (!child) return false;
  if (!array || array->type != JsonType::Array || !array->payload.array ||
      !ListInsert(array->payload.array, index, child, HeapOfBlock(array->payload.array, array->payload.array->origin))) {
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
  // Cleared before the release: if this was the last reference, DestroyNode would otherwise scan
  // the array for an element that is already out of it.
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

// Lends out the container's own array, in insertion order for objects. Adding a child may replace
// the array and removing one shifts it, so the pointer should not be kept across changes. The
// pointer can be non-null with a count of zero.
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
      // A string node without a text is copied as an empty string. If copying the text fails,
      // MakeStringNodeFrom passes the null on and the copy fails as a whole.
      return source->payload.string ? MakeStringNodeFrom(CopyJsonText(source->payload.string))
                                    : MakeStringNode(u"", 0);
    case JsonType::Real: return MakeRealNode(RealValue(source));
    case JsonType::Integer: return MakeIntegerNode(IntegerValue(source));
    case JsonType::Raw: return MakeRawNode(LiteralOfNode(source));
    case JsonType::Array: return MakeArrayNode();
    case JsonType::Object: return MakeObjectNode();
  }
  return nullptr;
}

// Walks the source depth first with its own stack, so nesting does not use up the call stack. Each
// child is attached to its copied parent before its own children are copied, so everything made so
// far hangs from `root` and one release frees it all. The result is a whole copy or null.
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
    // Read out of the frame before the push below; the frame reference is not used after it, since
    // the stack may have changed by then.
    JsonNode* into = frame.copy;
    const bool stored = into->type == JsonType::Array
                            ? AppendElement(into, copy)
                            : StoreMember(into, TextView(child->key), copy);
    // A failed store has already released the copy, and also covers a copy that could not be made,
    // since null is refused there. Nodes without children are finished at this point and get no
    // frame.
    if (!stored || (ChildCount(child) > 0 && !stack.push(Frame{child, copy, 0}))) {
      root->Release();
      return nullptr;
    }
  }
  return root;
}

}  // namespace zir
