// JSON text from a tree.
#include "json_writer.h"

#include <cstdlib>
#include <cstring>

#include "json_node.h"
#include "json_stack.h"

namespace zir {

// Turns a tree of nodes into UTF-16 JSON text without recursion. WriteJson walks the tree with its
// own stack of frames, one per open container, and sends the text to a TextBuilder that grows as
// needed. Keys and strings pass through WriteQuoted, which calls WriteEscaped only when escaping
// is asked for; EscapeText runs that same step alone. A null root, or a stack that cannot take
// another frame, gives an empty string.
constexpr size_t kWriteStackInitial = 64;

// A growable UTF-16 buffer, always NUL-terminated. A growth that fails drops
// that one piece; what was written so far stands.
class TextBuilder {
 public:
  explicit TextBuilder(int32_t initialCapacity) {
    capacity_ = static_cast<size_t>(initialCapacity > 0 ? initialCapacity : kJsonDefaultCapacity);
    // The extra element leaves room for the terminator, and the zeros from calloc make the empty
    // buffer a terminated string. After a failure the capacity is 0 and the next Reserve tries
    // again.
    buffer_ = static_cast<char16_t*>(std::calloc(capacity_ / 2 + 1, sizeof(char16_t)));
    if (!buffer_) capacity_ = 0;
  }
  ~TextBuilder() { std::free(buffer_); }
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;

  void Append(const char16_t* chars, size_t n) {
    // The source must not lie inside buffer_, because Reserve may free that before the copy.
    if (n == 0 || !Reserve(n)) return;
    std::memcpy(buffer_ + length_, chars, n * sizeof(char16_t));
    length_ += n;
    buffer_[length_] = u'\0';
  }
  void Append(std::u16string_view text) { Append(text.data(), text.size()); }
  void Append(char16_t c) {
    if (!Reserve(2)) return;
    buffer_[length_++] = c;
    buffer_[length_] = u'\0';
  }
  void AppendRepeated(char16_t c, int32_t count) {
    for (int32_t i = 0; i < count; ++i) Append(c);
  }
  std::u16string Result() const { return buffer_ ? std::u16string(buffer_, length_) : std::u16string(); }

 private:
  // Room for n more characters and the terminator; grows to twice the
  // capacity plus what is needed, so writing stays linear.
  bool Reserve(size_t n) {
    const size_t needed = (length_ + n) * 2 + 2;
    if (buffer_ && capacity_ >= needed) return true;
    // Counted in bytes: with capacity 16, 6 characters held and 4 to come, 22 bytes are needed and
    // the buffer grows to 42.
    const size_t grown = capacity_ * 2 + n * 2 + 2;
    auto* buffer = static_cast<char16_t*>(std::malloc(grown + sizeof(char16_t)));
    if (!buffer) return false;
    if (buffer_) std::memcpy(buffer, buffer_, (length_ + 1) * sizeof(char16_t));
    else buffer[0] = u'\0';
    // Freed only after the copy, so a failed malloc above leaves the old text and capacity in
    // place.
    std::free(buffer_);
    buffer_ = buffer;
    capacity_ = grown;
    return true;
  }

  char16_t* buffer_ = nullptr;
  size_t capacity_ = 0;  // bytes
  size_t length_ = 0;    // characters
};

static void WriteEscaped(TextBuilder& out, std::u16string_view text);
static void WriteQuoted(TextBuilder& out, std::u16string_view text, bool escape);
static void WriteScalar(TextBuilder& out, const JsonNode* node, bool escape);

std::u16string WriteJson(const JsonNode* node, bool pretty, bool escape, int32_t initialCapacity) {
  if (!node) return std::u16string();
  TextBuilder out(initialCapacity);
  struct Frame {
    const JsonNode* container;
    int32_t next;
    int32_t depth;
  };
  PodStack<Frame> stack(kWriteStackInitial);
  // Opens a container (pushing it) or writes a scalar; false when the
  // nesting cannot be followed for want of memory.
  auto begin = [&](const JsonNode* value, int32_t depth) {
    if (value->type == JsonType::Array) {
      out.Append(u'[');
    } else if (value->type == JsonType::Object) {
      out.Append(u'{');
      if (pretty) out.Append(u"\r\n");
    } else {
      WriteScalar(out, value, escape);
      return true;
    }
    return stack.push(Frame{value, 0, depth});
  };
  if (!begin(node, 0)) return std::u16string();
  while (!stack.empty()) {
    Frame& frame = stack.top();
    int32_t count = 0;
    JsonNode** children = ChildLinks(frame.container, &count);
    const bool isObject = frame.container->type == JsonType::Object;
    if (frame.next >= count) {
      if (isObject) {
        // An empty object already has the line break written after its opening brace, so a second
        // one is added only when there were members.
        if (pretty && count > 0) out.Append(u"\r\n");
        if (pretty && frame.depth > 0) out.AppendRepeated(u'\t', frame.depth);
        out.Append(u'}');
      } else {
        out.Append(u']');
      }
      stack.pop();
      continue;
    }
    const JsonNode* child = children[frame.next];
    const int32_t depth = frame.depth + 1;
    // Advanced before the child is begun, so that once the child's frame is popped the parent goes
    // on with the next sibling. A value above 0 before the step means a sibling came first and a
    // comma is due.
    if (frame.next++ > 0) {
      out.Append(u',');
      if (pretty && isObject) out.Append(u"\r\n");
    }
    if (isObject) {
      // Arrays count towards the depth too: an object directly inside a root array is at depth 1,
      // so its keys get two tabs.
      if (pretty) out.AppendRepeated(u'\t', depth);
      WriteQuoted(out, TextView(child->key), escape);
      out.Append(u':');
    }
    if (!begin(child, depth)) return std::u16string();
  }
  return out.Result();
}

std::u16string EscapeText(std::u16string_view text) {
  // At worst each character becomes a pair of 4 bytes, with 2 more for the terminator: three
  // slashes ask for 14 bytes and fill them exactly.
  TextBuilder out(static_cast<int32_t>(text.size() < 0x3FFFFFFF ? text.size() * 4 + 2 : 0));
  WriteEscaped(out, text);
  return out.Result();
}

static void WriteScalar(TextBuilder& out, const JsonNode* node, bool escape) {
  switch (node->type) {
    case JsonType::Null: out.Append(u"null"); break;
    case JsonType::Bool: out.Append(node->payload.boolean ? u"true" : u"false"); break;
    case JsonType::String: {
      std::u16string scratch;
      WriteQuoted(out, StringView(node->payload.string, scratch), escape);
      break;
    }
    case JsonType::Real:
    case JsonType::Integer:
    case JsonType::Raw: {
      char16_t buffer[kLiteralBufferLength];
      out.Append(LiteralView(node, buffer));
      break;
    }
    default: break;
  }
}

static void WriteQuoted(TextBuilder& out, std::u16string_view text, bool escape) {
  out.Append(u'"');
  if (escape)
    WriteEscaped(out, text);
  else
    out.Append(text);
  out.Append(u'"');
}

static void WriteEscaped(TextBuilder& out, std::u16string_view text) {
  size_t plain = 0;  // start of the run of characters copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t escaped;
    switch (text[i]) {
      case u'\\': escaped = u'\\'; break;
      case u'/': escaped = u'/'; break;
      case u'"': escaped = u'"'; break;
      case 8: escaped = u'b'; break;
      case 9: escaped = u't'; break;
      case 10: escaped = u'n'; break;
      case 13: escaped = u'r'; break;
      case 12: escaped = u'f'; break;
      default: continue;
    }
    // For a/b, the slash at index 1 first flushes the run "a", then writes its pair and moves
    // plain to 2; the Append after the loop adds "b".
    out.Append(text.data() + plain, i - plain);
    const char16_t pair[2] = {u'\\', escaped};
    out.Append(pair, 2);
    plain = i + 1;
  }
  out.Append(text.data() + plain, text.size() - plain);
}

}  // namespace zir
