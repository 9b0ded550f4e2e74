// The one-pass parser: a main loop over the text, an explicit stack of open
// containers, and two scanners (array elements; member name plus value)
// that read one token each and leave the position on the comma or closer.
#include "json_parser.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "json_heap.h"
#include "json_node.h"
#include "json_stack.h"
#include "json_text.h"

namespace zir {

enum class ParseState : int32_t {
  ExpectKey = 1,    // an object waits for a member name (or its closing brace)
  ExpectValue = 2,  // an array waits for an element, an object for a member's value
  AfterValue = 3,   // a nested container just closed: a comma or the closer is due
};

// An open object collects its members on the parser's member stack from
// `base` on and gets its table, made to their number, when it closes; an
// array, or an object that already had members (a second top-level object),
// takes them directly.
struct ParseEntry {
  JsonNode* container;  // owned by the tree, not by the stack
  ParseState state;
  size_t base;
};

constexpr size_t kParseStackInitial = 1024;
constexpr size_t kMemberStackInitial = 256;
constexpr size_t kDirect = static_cast<size_t>(-1);
constexpr size_t kNoPendingKey = static_cast<size_t>(-1);
constexpr size_t kUnicodeEscapeLength = 6;  // \uXXXX
constexpr size_t kEscapeLength = 2;
// Short names and texts seen before are shared within one parse.
constexpr size_t kSharedTextSlots = 512;
constexpr uint32_t kSharedSlotShift = 23;  // the top 9 bits of a mixed hash pick one of 512 slots
constexpr uint32_t kFibonacciMultiplier = 0x9E3779B1u;
// KeyHash folds two bytes per character, h * 31 + b each: one step of
// h * 961 + high * 31 + low keeps one multiplication on the chain.
constexpr uint32_t kHashStepPerByte = 31u;
constexpr uint32_t kHashStepPerCharacter = 31u * 31u;
constexpr size_t kSharedTextMaxLength = 24;
constexpr size_t kSpecialsUnknown = static_cast<size_t>(-1);

enum class NumberShape { None, Integer, Real };

struct PlainRunStops {
  bool stops[0x80] = {};
  constexpr PlainRunStops() {
    for (char c : {' ', '\t', '\n', '\r', '"', '\'', '\\', '{', '[', '}', ','}) stops[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool operator[](char16_t c) const { return stops[c]; }
};
static constexpr PlainRunStops kEndsPlainRun;

// One classified token, before it becomes a node.
struct TokenValue {
  JsonType type = JsonType::Null;
  bool boolean = false;
  bool integerShaped = false;
  int64_t integer = 0;
  double real = 0.0;
  JsonText* string = nullptr;  // owned until handed to a node
};

static bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }
static bool IsQuote(char16_t c) { return c == u'"' || c == u'\''; }
static int HexDigit(char16_t c);
template <typename Char>
static NumberShape CheckNumber(const Char* token, size_t length);
template <typename Char>
static bool TokenIs(const Char* token, size_t length, std::u16string_view word);
template <typename Char>
static bool IsPlainInteger(const Char* token, size_t length);

// Char is char16_t for UTF-16 text, or char for a local text that is all
// ASCII: such a text is parsed as it is, without a UTF-16 copy, and every
// position is the same in both forms.
template <typename Char>
class JsonParser {
 public:
  JsonParser(JsonNode* root, const Char* text, size_t length, bool decodeUnicode)
      : root_(root), text_(text), length_(length), decode_(decodeUnicode), stack_(kParseStackInitial),
        members_(kMemberStackInitial), hashes_(kMemberStackInitial), heap_(JsonHeap::Open()) {}
  ~JsonParser() {
    ReleaseCollected();
    if (heap_) heap_->Seal();
  }
  JsonParser(const JsonParser&) = delete;
  JsonParser& operator=(const JsonParser&) = delete;

  JsonParseResult Run();

 private:
  int OpenContainer(JsonType kind);
  ParseEntry Entry(JsonNode* container, ParseState state, bool collect) {
    return ParseEntry{container, state, collect ? members_.size() : kDirect};
  }
  bool StoreInTop(JsonText* key, JsonNode* node);
  int CloseObject();
  void ReleaseCollected();
  int TokenStep();
  int TopLevelToken();
  int ScanElement();
  int ScanMember();
  bool PlainMember(int* code);
  int StoreElement(JsonNode* array, size_t start, size_t length);
  int FinishMember(size_t nameStart, size_t nameLength, bool readingValue,
                   size_t valueStart, size_t valueLength);
  int Classify(size_t start, size_t length, TokenValue& value);
  JsonNode* NodeFromToken(TokenValue& value, size_t start, size_t length);
  std::u16string_view MemberName(size_t start, size_t length);
  JsonText* NameText(size_t start, size_t length);
  std::u16string_view Widened(size_t start, size_t length, std::u16string& scratch) const;
  char16_t At(size_t i) const { return static_cast<char16_t>(text_[i]); }
  JsonText* SharedText(std::u16string_view text);
  size_t QuotedRun(size_t from) const;
  size_t PlainRun(size_t from) const;
  size_t EscapeAdvance() const;
  int Fail(int code, size_t position) {
    position_ = position;
    return code;
  }

  JsonNode* root_;
  const Char* text_;
  size_t length_;
  bool decode_;
  PodStack<ParseEntry> stack_;
  PodStack<JsonNode*> members_;  // of the open objects, innermost last
  PodStack<uint32_t> hashes_;     // their names' hashes, side by side
  JsonHeap* heap_;  // the nodes and texts of this parse; nullptr: the process heap
  size_t p_ = 0;
  size_t position_ = 0;
  // The member name most recently read and not yet used, for a container
  // opened as that member's value.
  size_t keyStart_ = kNoPendingKey;
  size_t keyLength_ = 0;
  std::u16string nameBuffer_;
  std::u16string numberBuffer_;
  // Short names and texts made in this parse, by their KeyHash; the hash
  // sits beside the link, so a miss reads no text.
  struct SharedSlot {
    JsonText* text;
    uint32_t hash;
  };
  SharedSlot shared_[kSharedTextSlots] = {};
  template <typename Same>
  JsonText* Shared(uint32_t hash, size_t length, Same same, const Char* from, const char16_t* wide);
  // Quotes and backslashes the scanner met in the token it just read: two
  // means a plain quoted text, which needs no second look for escapes.
  size_t specials_ = kSpecialsUnknown;
};

template <typename Char>
static JsonParseResult Parse(JsonNode* root, const Char* text, size_t length, bool decodeUnicode) {
  if (!root || !text || length == 0) return JsonParseResult{kJsonNoRoot, 0};
  if (length > static_cast<size_t>(INT32_MAX) - 1) return JsonParseResult{kJsonNoMemory, 0};
  JsonParser<Char> parser(root, text, length, decodeUnicode);
  return parser.Run();
}

JsonParseResult ParseJsonText(JsonNode* root, const char16_t* text, size_t length, bool decodeUnicode) {
  return Parse(root, text, length, decodeUnicode);
}

JsonParseResult ParseAsciiJsonText(JsonNode* root, const char* text, size_t length, bool decodeUnicode) {
  return Parse(root, text, length, decodeUnicode);
}

template <typename Char>
JsonParseResult JsonParser<Char>::Run() {
  if (!stack_.valid() || !members_.valid() || !hashes_.valid()) return JsonParseResult{kJsonNoMemory, 0};
  ClearNode(root_);
  int code = kJsonOk;
  // The terminator's place (p == length) takes part as a blank.
  for (p_ = 0; p_ <= length_; ++p_) {
    const char16_t c = p_ < length_ ? At(p_) : u'\0';
    if (c == u'\0' || IsBlank(c)) continue;
    if (c == u'{')
      code = OpenContainer(JsonType::Object);
    else if (c == u'[')
      code = OpenContainer(JsonType::Array);
    else
      code = TokenStep();
    if (code != kJsonOk) break;
  }
  if (code == kJsonOk && !stack_.empty()) code = Fail(kJsonUnterminated, length_ + 1);
  if (code != kJsonOk) {
    ReleaseCollected();
    ClearNode(root_);
    return JsonParseResult{code, static_cast<int32_t>(position_)};
  }
  return JsonParseResult{kJsonOk, 0};
}

// "{" or "[" at p_: the root itself, an element of the open array, or the
// value of the pending member name of the open object.
template <typename Char>
int JsonParser<Char>::OpenContainer(JsonType kind) {
  const ParseState initial = kind == JsonType::Object ? ParseState::ExpectKey : ParseState::ExpectValue;
  if (stack_.empty()) {
    // A second top-level container of the same kind goes on filling the root.
    const bool made = kind == JsonType::Object ? ConvertToObject(root_) : ConvertToArray(root_);
    const bool collect = kind == JsonType::Object && made && root_->payload.object->count == 0;
    if (!made || !stack_.push(Entry(root_, initial, collect))) return Fail(kJsonNoMemory, p_);
    return kJsonOk;
  }
  const ParseEntry top = stack_.top();
  if (top.state != ParseState::ExpectValue) return Fail(kJsonBadStructure, p_);
  JsonNode* node = kind == JsonType::Object ? MakeTablelessObjectNode(heap_) : MakeArrayNode(heap_);
  if (!node) return Fail(kJsonNoMemory, p_);
  if (top.container->type == JsonType::Array) {
    if (!AppendElement(top.container, node)) return Fail(kJsonNoMemory, p_);
  } else {
    if (keyStart_ == kNoPendingKey || keyLength_ == 0) {
      node->Release();
      return Fail(kJsonBadStructure, p_);
    }
    if (!StoreInTop(NameText(keyStart_, keyLength_), node)) return Fail(kJsonNoMemory, p_);
  }
  // The node now belongs to the tree, which a failed parse clears.
  if (!stack_.push(Entry(node, initial, kind == JsonType::Object))) return Fail(kJsonNoMemory, p_);
  return kJsonOk;
}

// Stores `node` under `key` in the open object on top: an existing member
// of that name is replaced in its place. Past the first few members the
// check for an existing name waits for the object's closing brace, where
// the names are checked in one pass (an index looked up member after member
// while parsing would cost a cache miss each). False (node and key
// released) when out of memory.
template <typename Char>
bool JsonParser<Char>::StoreInTop(JsonText* key, JsonNode* node) {
  ParseEntry& top = stack_.top();
  if (top.base == kDirect) return StoreMemberWithKey(top.container, key, node);
  if (!key) {
    node->Release();
    return false;
  }
  const uint32_t hash = key->hash;
  JsonNode** collected = &members_[top.base];
  const uint32_t* hashes = &hashes_[top.base];
  const size_t count = members_.size() - top.base;
  size_t at = count;
  if (count <= static_cast<size_t>(kMemberScanLimit)) {
    for (at = 0; at < count; ++at)
      if (hashes[at] == hash && SameKey(collected[at], hash, key->view())) break;
  }
  node->parent = top.container;
  if (at < count) {
    JsonNode* old = collected[at];
    node->key = old->key;
    collected[at] = node;
    old->key = nullptr;
    old->parent = nullptr;
    old->Release();
    FreeJsonText(key);
    return true;
  }
  node->key = key;
  if (!hashes_.push(hash) || !members_.push(node)) {
    hashes_.truncate(members_.size());
    node->parent = nullptr;
    node->Release();
    return false;
  }
  return true;
}

// "}" of the open object on top: it takes the members it collected, and
// leaves the stack.
template <typename Char>
int JsonParser<Char>::CloseObject() {
  ParseEntry& top = stack_.top();
  if (top.base != kDirect) {
    int32_t count = static_cast<int32_t>(members_.size() - top.base);
    JsonNode** collected = count ? &members_[top.base] : nullptr;
    MemberIndex* index = nullptr;
    if (count > kMemberScanLimit) {
      index = IndexMembersOnce(collected, &hashes_[top.base], &count);
      if (!index) return Fail(kJsonNoMemory, p_);
    }
    if (!AdoptMembers(top.container, collected, count, index)) return Fail(kJsonNoMemory, p_);
    members_.truncate(top.base);
    hashes_.truncate(top.base);
  }
  stack_.pop();
  if (!stack_.empty()) stack_.top().state = ParseState::AfterValue;
  return kJsonOk;
}

// After a failure: the members still waiting for their objects' tables
// are released (innermost first), so clearing the root frees the rest.
template <typename Char>
void JsonParser<Char>::ReleaseCollected() {
  while (!members_.empty()) {
    JsonNode* member = members_.top();
    members_.pop();
    member->parent = nullptr;
    member->Release();
  }
  hashes_.truncate(0);
}

template <typename Char>
int JsonParser<Char>::TokenStep() {
  if (stack_.empty()) return TopLevelToken();
  ParseEntry& top = stack_.top();
  const char16_t c = At(p_);
  if (top.container->type == JsonType::Array) {
    if (top.state == ParseState::AfterValue) {
      top.state = ParseState::ExpectValue;
      if (c == u',') return kJsonOk;
    }
    if (top.state == ParseState::ExpectValue) return ScanElement();
    return Fail(kJsonBadToken, p_);
  }
  if (top.state == ParseState::AfterValue) {
    top.state = ParseState::ExpectKey;
    if (c == u',') return kJsonOk;
  }
  if (top.state == ParseState::ExpectKey) return ScanMember();
  return Fail(kJsonBadStructure, p_);
}

// A value at the top level is the rest of the text; the root takes its value
// in place. Trailing blanks are no part of it: a file that ends in a line
// break still holds the literal true or "text".
template <typename Char>
int JsonParser<Char>::TopLevelToken() {
  const size_t start = p_;
  size_t end = length_;
  while (end > start && IsBlank(At(end - 1))) --end;
  p_ = length_;
  specials_ = kSpecialsUnknown;
  TokenValue value;
  const int code = Classify(start, end - start, value);
  if (code != kJsonOk) return Fail(code, start);
  const std::u16string_view literal = IsPlainInteger(text_ + start, end - start)
                                         ? std::u16string_view()
                                         : Widened(start, end - start, numberBuffer_);
  bool stored = false;
  switch (value.type) {
    case JsonType::String: stored = SetNodeStringFrom(root_, value.string); break;
    case JsonType::Bool: stored = SetNodeBool(root_, value.boolean); break;
    case JsonType::Null: stored = SetNodeNull(root_); break;
    default:
      stored = value.integerShaped ? SetNodeInteger(root_, value.integer, literal)
                                   : SetNodeReal(root_, value.real, literal);
      break;
  }
  return stored ? kJsonOk : Fail(kJsonNoMemory, start);
}

// One element of the open array, from p_ up to the comma, closer or end.
template <typename Char>
int JsonParser<Char>::ScanElement() {
  JsonNode* array = stack_.top().container;
  size_t start = p_, length = 0;
  char16_t quote = 0;
  specials_ = 0;
  for (;;) {
    if (p_ >= length_) {
      if (quote) return Fail(kJsonBadToken, start);
      return length == 0 ? kJsonOk : StoreElement(array, start, length);
    }
    if (quote) {
      const size_t end = QuotedRun(p_);
      if (end > p_) {
        length += end - p_;
        p_ = end;
        continue;
      }
    }
    const char16_t c = At(p_);
    if (!quote && IsBlank(c)) {
      ++p_;
      if (length == 0) start = p_;
      continue;
    }
    if (IsQuote(c)) {
      if (!quote)
        quote = c;
      else if (c == quote)
        quote = 0;
      ++p_;
      ++length;
      ++specials_;
      continue;
    }
    if (c == u'\\') {
      const size_t advance = EscapeAdvance();
      p_ += advance;
      length += advance;
      ++specials_;
      continue;
    }
    if (!quote) {
      if (c == u'{' || c == u'[') {
        if (length > 0) return Fail(kJsonBadToken, start);
        return OpenContainer(c == u'{' ? JsonType::Object : JsonType::Array);
      }
      if (c == u']') {
        stack_.pop();
        if (!stack_.empty()) stack_.top().state = ParseState::AfterValue;
        return length == 0 ? kJsonOk : StoreElement(array, start, length);
      }
      if (c == u',') return length == 0 ? kJsonOk : StoreElement(array, start, length);
    }
    ++p_;
    ++length;
  }
}

// A member name, its colon and its value in one pass over the open object.
template <typename Char>
int JsonParser<Char>::ScanMember() {
  int code = kJsonOk;
  if (PlainMember(&code)) return code;
  size_t nameStart = p_, nameLength = 0, valueStart = 0, valueLength = 0;
  bool nameClosed = false, readingValue = false;
  char16_t quote = 0;
  for (;;) {
    if (p_ >= length_) return FinishMember(nameStart, nameLength, readingValue, valueStart, valueLength);
    if (quote && (readingValue || !nameClosed)) {
      const size_t end = QuotedRun(p_);
      if (end > p_) {
        (readingValue ? valueLength : nameLength) += end - p_;
        p_ = end;
        continue;
      }
    }
    if (!quote && readingValue) {
      const size_t end = PlainRun(p_);
      if (end > p_) {
        valueLength += end - p_;
        p_ = end;
        continue;
      }
    }
    const char16_t c = At(p_);
    if (!quote && IsBlank(c)) {
      ++p_;
      if (!readingValue && nameLength == 0) nameStart = p_;
      if (readingValue && valueLength == 0) valueStart = p_;
      continue;
    }
    if (IsQuote(c)) {
      ++p_;
      if (readingValue) ++specials_;
      if (quote) {
        if (c == quote) {
          quote = 0;
          if (!readingValue) nameClosed = true;
        } else if (!readingValue) {
          ++nameLength;  // the other kind of quote is part of the name: {"it's":1}
        }
        if (readingValue) ++valueLength;
      } else if (!readingValue) {
        if (nameLength > 0) return Fail(kJsonBadStructure, p_);
        quote = c;
        nameStart = p_;
      } else {
        quote = c;
        ++valueLength;
      }
      continue;
    }
    if (c == u'\\') {
      const size_t advance = EscapeAdvance();
      p_ += advance;
      (readingValue ? valueLength : nameLength) += advance;
      if (readingValue) ++specials_;
      continue;
    }
    if (!quote) {
      if (c == u':' && !readingValue) {
        if (nameLength == 0) return Fail(kJsonBadStructure, p_);
        ++p_;
        valueStart = p_;
        valueLength = 0;
        readingValue = true;
        specials_ = 0;
        stack_.top().state = ParseState::ExpectValue;
        continue;
      }
      if (c == u'{' || c == u'[') {
        if (valueLength > 0) return Fail(kJsonBadToken, valueStart);
        keyStart_ = nameStart;
        keyLength_ = nameLength;
        return OpenContainer(c == u'{' ? JsonType::Object : JsonType::Array);
      }
      if (c == u'}') {
        // The last member first ("}" right after an empty object or a comma has none).
        if (nameLength > 0) {
          const int code = FinishMember(nameStart, nameLength, readingValue, valueStart, valueLength);
          if (code != kJsonOk) return code;
        }
        return CloseObject();
      }
      if (c == u',') return FinishMember(nameStart, nameLength, readingValue, valueStart, valueLength);
    }
    if (!readingValue && nameClosed) return Fail(kJsonBadStructure, p_);
    ++p_;
    ++(readingValue ? valueLength : nameLength);
  }
}

// The shape nearly every member of a manifest or package list has, read in
// a few steps: "name": then a container, "text" or an unquoted value, then
// "," or "}" right after it. Anything else (blanks, escapes, single quotes,
// a fault) answers false with nothing read, and the full scan takes over;
// what this reads, the full scan would read the same way.
template <typename Char>
bool JsonParser<Char>::PlainMember(int* code) {
  const size_t start = p_;
  if (At(start) != u'"') return false;
  const size_t nameEnd = QuotedRun(start + 1);
  if (nameEnd == start + 1 || nameEnd + 1 >= length_ || At(nameEnd) != u'"' || At(nameEnd + 1) != u':') return false;
  const size_t valueStart = nameEnd + 2;
  if (valueStart >= length_) return false;
  const char16_t first = At(valueStart);
  if (first == u'{' || first == u'[') {
    stack_.top().state = ParseState::ExpectValue;
    keyStart_ = start + 1;
    keyLength_ = nameEnd - start - 1;
    p_ = valueStart;
    *code = OpenContainer(first == u'{' ? JsonType::Object : JsonType::Array);
    return true;
  }
  size_t valueEnd = 0;
  if (first == u'"') {
    valueEnd = QuotedRun(valueStart + 1);
    if (valueEnd >= length_ || At(valueEnd) != u'"') return false;
    ++valueEnd;
    specials_ = 2;
  } else {
    valueEnd = PlainRun(valueStart);
    specials_ = 0;
  }
  if (valueEnd == valueStart || valueEnd >= length_) return false;
  const char16_t after = At(valueEnd);
  if (after != u',' && after != u'}') return false;
  stack_.top().state = ParseState::ExpectValue;
  p_ = valueEnd;
  *code = FinishMember(start + 1, nameEnd - start - 1, true, valueStart, valueEnd - valueStart);
  if (*code == kJsonOk && after == u'}') *code = CloseObject();
  return true;
}

template <typename Char>
int JsonParser<Char>::StoreElement(JsonNode* array, size_t start, size_t length) {
  TokenValue value;
  const int code = Classify(start, length, value);
  if (code != kJsonOk) return Fail(code, start);
  JsonNode* node = NodeFromToken(value, start, length);
  if (!node || !AppendElement(array, node)) return Fail(kJsonNoMemory, start);
  return kJsonOk;
}

template <typename Char>
int JsonParser<Char>::FinishMember(size_t nameStart, size_t nameLength, bool readingValue, size_t valueStart,
                                   size_t valueLength) {
  if (nameLength == 0 && valueLength > 0) return Fail(kJsonBadStructure, nameStart);
  if (nameLength > 0 && valueLength == 0) return Fail(kJsonBadToken, readingValue ? valueStart : nameStart);
  if (nameLength == 0) return Fail(kJsonBadToken, p_);  // an empty member between commas
  stack_.top().state = ParseState::ExpectKey;
  TokenValue value;
  const int code = Classify(valueStart, valueLength, value);
  if (code != kJsonOk) return Fail(code, valueStart);
  JsonNode* node = NodeFromToken(value, valueStart, valueLength);
  if (!node || !StoreInTop(NameText(nameStart, nameLength), node))
    return Fail(kJsonNoMemory, valueStart);
  keyStart_ = kNoPendingKey;
  keyLength_ = 0;
  return kJsonOk;
}

template <typename Char>
int JsonParser<Char>::Classify(size_t start, size_t length, TokenValue& value) {
  if (length == 0) return kJsonBadToken;
  const Char* token = text_ + start;
  if (IsQuote(At(start))) {
    if (length < 2 || token[length - 1] != token[0]) return kJsonBadToken;
    const bool plain = specials_ == kSpecialsUnknown ? QuotedRun(start + 1) >= start + length - 1 : specials_ == 2;
    value.type = JsonType::String;
    if (plain) {
      // No escapes: the text between the quotes as it stands; short ones
      // seen before are shared.
      if (length - 2 <= kSharedTextMaxLength)
        value.string = SharedText(Widened(start + 1, length - 2, numberBuffer_));
      else
        value.string = NewStringText(text_ + start + 1, length - 2, heap_);
      return value.string ? kJsonOk : kJsonNoMemory;
    }
    // Unescaped with its closing quote, which is then cut off: "a\" ends in
    // an escaped quote, not in a backslash.
    const std::u16string_view quoted = Widened(start + 1, length - 1, numberBuffer_);
    if (quoted.data() != numberBuffer_.data()) numberBuffer_.assign(quoted);
    size_t unescaped = UnescapeJson(numberBuffer_.data(), length - 1, decode_, false);
    unescaped = unescaped > 0 ? unescaped - 1 : 0;
    value.string = NewStringText(numberBuffer_.data(), unescaped, heap_);
    return value.string ? kJsonOk : kJsonNoMemory;
  }
  if (TokenIs(token, length, u"null")) {
    value.type = JsonType::Null;
    return kJsonOk;
  }
  if (TokenIs(token, length, u"true") || TokenIs(token, length, u"false")) {
    value.type = JsonType::Bool;
    value.boolean = At(start) == u't';
    return kJsonOk;
  }
  const NumberShape shape = CheckNumber(token, length);
  if (shape == NumberShape::None) return kJsonBadToken;
  const std::u16string_view number = Widened(start, length, numberBuffer_);
  value.type = JsonType::Real;
  value.integerShaped = shape == NumberShape::Integer;
  if (value.integerShaped)
    value.integer = ReadInt64(number);
  else
    value.real = ReadDouble(number);
  return kJsonOk;
}

// Inside containers every number is a Real; the token stays its literal.
template <typename Char>
JsonNode* JsonParser<Char>::NodeFromToken(TokenValue& value, size_t start, size_t length) {
  switch (value.type) {
    case JsonType::String: return MakeStringNodeFrom(value.string, heap_);
    case JsonType::Bool: return MakeBoolNode(value.boolean, heap_);
    case JsonType::Null: return MakeNullNode(heap_);
    default: break;
  }
  const double real = value.integerShaped ? static_cast<double>(value.integer) : value.real;
  if (value.integerShaped && IsPlainInteger(text_ + start, length)) return MakeRealNode(real, {}, heap_);
  return MakeRealNode(real, Widened(start, length, numberBuffer_), heap_);
}

// Names without escapes are used straight from the text.
template <typename Char>
std::u16string_view JsonParser<Char>::MemberName(size_t start, size_t length) {
  const std::u16string_view name = Widened(start, length, nameBuffer_);
  if (name.find(u'\\') == std::u16string_view::npos) return name;
  if (name.data() != nameBuffer_.data()) nameBuffer_.assign(name);
  nameBuffer_.resize(UnescapeJson(nameBuffer_.data(), nameBuffer_.size(), decode_, true));
  return nameBuffer_;
}

// A member name's text with its key hash. A name without escapes is
// hashed straight from the input, and a short one seen before in this
// parse is shared (a manifest repeats the same dozen names per entry).
template <typename Char>
JsonText* JsonParser<Char>::NameText(size_t start, size_t length) {
  uint32_t hash = 0;
  bool escaped = false;
  for (size_t i = start + length; i-- > start;) {
    const uint32_t c = At(i);
    escaped |= c == u'\\';
    hash = hash * kHashStepPerCharacter + (c >> 8) * kHashStepPerByte + (c & 0xFFu);
  }
  if (escaped) {
    JsonText* text = NewJsonText(MemberName(start, length), heap_);
    if (text) HashKeyText(text);
    return text;
  }
  return Shared(
      hash, length, [&](const JsonText* seen) {
        for (size_t i = 0; i < length; ++i)
          if (seen->chars()[i] != At(start + i)) return false;
        return true;
      },
      text_ + start, nullptr);
}

// The shared text of that hash and length when `same` finds it is the one,
// else a new one made from `from` (input characters) or `wide`, which then
// takes the slot.
template <typename Char>
template <typename Same>
JsonText* JsonParser<Char>::Shared(uint32_t hash, size_t length, Same same, const Char* from, const char16_t* wide) {
  SharedSlot* slot = nullptr;
  if (heap_ && length <= kSharedTextMaxLength) {
    slot = &shared_[(hash * kFibonacciMultiplier) >> kSharedSlotShift];
    if (slot->text && slot->hash == hash && slot->text->length == length && same(slot->text) && heap_->ShareBlock())
      return slot->text;
  }
  JsonText* text = NewJsonText(wide, length, heap_);
  if (!text) return nullptr;
  if (!wide)
    for (size_t i = 0; i < length; ++i) text->chars()[i] = static_cast<char16_t>(from[i]);
  text->hash = hash;
  if (slot && text->origin == static_cast<uint32_t>(BlockOrigin::ParseHeap)) *slot = SharedSlot{text, hash};
  return text;
}

// The characters start..start+length as UTF-16: the text itself, or a
// widened copy in `scratch` for a local ASCII text.
template <typename Char>
std::u16string_view JsonParser<Char>::Widened(size_t start, size_t length, std::u16string& scratch) const {
  if constexpr (std::is_same_v<Char, char16_t>) {
    return std::u16string_view(text_ + start, length);
  } else {
    scratch.resize(length);
    for (size_t i = 0; i < length; ++i) scratch[i] = At(start + i);
    return scratch;
  }
}

// A text made once per distinct short content: later copies share the block.
template <typename Char>
JsonText* JsonParser<Char>::SharedText(std::u16string_view text) {
  return Shared(
      KeyHash(text), text.size(),
      [&](const JsonText* seen) {
        return std::memcmp(seen->chars(), text.data(), text.size() * sizeof(char16_t)) == 0;
      },
      nullptr, text.data());
}

// The end of the run of characters from `from` that is neither a quote nor
// a backslash: inside a quoted token they are plain characters.
template <typename Char>
size_t JsonParser<Char>::QuotedRun(size_t from) const {
  size_t i = from;
  if constexpr (std::is_same_v<Char, char>) {
    // Eight bytes at a time (md5 texts and paths are long quoted runs): a
    // byte equal to one of the three has a zero in its XOR with that byte.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (i + sizeof(uint64_t) <= length_) {
      uint64_t v;
      std::memcpy(&v, text_ + i, sizeof(v));
      if (hasZero(v ^ (kOnes * '"')) | hasZero(v ^ (kOnes * '\'')) | hasZero(v ^ (kOnes * '\\'))) break;
      i += sizeof(uint64_t);
    }
  }
  while (i < length_) {
    const char16_t c = At(i);
    if (c == u'"' || c == u'\'' || c == u'\\') break;
    ++i;
  }
  return i;
}

// The end of the run of characters from `from` that an unquoted value is
// made of (numbers, true, false, null): none of blanks, quotes, backslash,
// "{", "[", "}" and ",".
template <typename Char>
size_t JsonParser<Char>::PlainRun(size_t from) const {
  size_t i = from;
  while (i < length_) {
    const char16_t c = At(i);
    if (c < 0x80 && kEndsPlainRun[c]) break;
    ++i;
  }
  return i;
}

// A backslash and what it escapes travel together, never past the text's end.
template <typename Char>
size_t JsonParser<Char>::EscapeAdvance() const {
  size_t advance = (p_ + 1 < length_ && At(p_ + 1) == u'u') ? kUnicodeEscapeLength : kEscapeLength;
  if (advance > length_ - p_) advance = length_ - p_;
  return advance;
}

size_t UnescapeJson(char16_t* buffer, size_t length, bool decodeUnicode, bool atBufferStart) {
  size_t read = 0, write = 0;
  while (read < length) {
    const char16_t c = buffer[read];
    if (c != u'\\' || read + 1 >= length) {
      buffer[write++] = buffer[read++];
      continue;
    }
    const char16_t x = buffer[read + 1];
    switch (x) {
      case u'\\':
      case u'/':
      case u'"': buffer[write++] = x; read += 2; continue;
      case u'b': buffer[write++] = 8; read += 2; continue;
      case u't': buffer[write++] = 9; read += 2; continue;
      case u'r': buffer[write++] = 13; read += 2; continue;
      case u'f': buffer[write++] = 12; read += 2; continue;
      case u'n': {
        // An escaped newline is CR LF, unless a CR already stands before it.
        const bool first = write == 0 && atBufferStart;
        const bool afterCr = write > 0 && buffer[write - 1] == 13;
        if (!first && !afterCr) buffer[write++] = 13;
        buffer[write++] = 10;
        read += 2;
        continue;
      }
      case u'u':
        if (decodeUnicode && read + kUnicodeEscapeLength <= length) {
          const int d0 = HexDigit(buffer[read + 2]), d1 = HexDigit(buffer[read + 3]);
          const int d2 = HexDigit(buffer[read + 4]), d3 = HexDigit(buffer[read + 5]);
          if (d0 >= 0 && d1 >= 0 && d2 >= 0 && d3 >= 0) {
            buffer[write++] = static_cast<char16_t>((d0 << 12) | (d1 << 8) | (d2 << 4) | d3);
            read += kUnicodeEscapeLength;
            continue;
          }
        }
        break;
      default: break;
    }
    // Not an escape we resolve: the backslash stays, and the character after
    // it is read as an ordinary one.
    buffer[write++] = buffer[read++];
  }
  return write;
}

static int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Characters of code 32 or less are skipped wherever they stand; the rest
// must make a decimal number: a sign or dot first, then digits, at most one
// dot, one exponent letter and one further sign.
template <typename Char>
static NumberShape CheckNumber(const Char* token, size_t length) {
  bool dot = false, exponent = false, sign = false, any = false;
  for (size_t i = 0; i < length; ++i) {
    const char16_t c = static_cast<char16_t>(token[i]);
    if (c <= 32) continue;
    any = true;
    const bool digit = c >= u'0' && c <= u'9';
    if (i == 0) {
      if (digit || c == u'+' || c == u'-') continue;
      if (c == u'.') {
        dot = true;
        continue;
      }
      return NumberShape::None;
    }
    if (digit) continue;
    bool* once = c == u'.' ? &dot : (c == u'e' || c == u'E') ? &exponent : (c == u'+' || c == u'-') ? &sign : nullptr;
    if (!once || *once) return NumberShape::None;
    *once = true;
  }
  if (!any) return NumberShape::None;
  return (dot || exponent || sign) ? NumberShape::Real : NumberShape::Integer;
}

// A whole number written as its value writes itself (no sign but "-", no
// leading zero, at most 13 digits, which a double holds exactly and "%.13g"
// prints as they are): its node need not keep the text.
template <typename Char>
static bool IsPlainInteger(const Char* token, size_t length) {
  constexpr size_t kMostDigits = 13;
  const size_t sign = length > 0 && token[0] == '-' ? 1 : 0;
  const size_t digits = length - sign;
  if (digits == 0 || digits > kMostDigits) return false;
  if (token[sign] == '0' && (digits > 1 || sign)) return false;
  for (size_t i = sign; i < length; ++i)
    if (token[i] < '0' || token[i] > '9') return false;
  return true;
}

template <typename Char>
static bool TokenIs(const Char* token, size_t length, std::u16string_view word) {
  if (length != word.size()) return false;
  for (size_t i = 0; i < length; ++i)
    if (static_cast<char16_t>(token[i]) != word[i]) return false;
  return true;
}

}  // namespace zir
