// Path splitting and resolution.
#include "json_path.h"

#include "json_node.h"
#include "json_resolve.h"
#include "json_text.h"

namespace zir {

// Turns path text into a list of key and index steps, then walks that list through a node tree.
// Both constructors feed one splitter, the local form after widening to UTF-16. The reading walk
// gives up with nullptr at the first miss, while the writing walk converts and extends nodes as it
// goes.
static bool IsEscapable(char16_t c) { return c == u'.' || c == u'[' || c == u']' || c == u'\\'; }

JsonPath::JsonPath(std::u16string_view path) { Split(path); }

JsonPath::JsonPath(std::string_view localPath) { Split(JsonLocalToWide(localPath)); }

void JsonPath::Split(std::u16string_view path) {
  if (path.empty()) return;
  given_ = true;
  std::u16string text(path);
  size_t length = text.size();
  size_t current = 0, indexStart = 0;
  bool indexSeen = false;
  // The extra pass at j == length closes the last key: for "a.b" it is what stores b.
  for (size_t j = 0; j <= length; ++j) {
    const char16_t c = j < length ? text[j] : u'\0';
    if (j < length && c == u'\\') {
      // An escaped separator becomes an ordinary character of the name.
      if (j + 1 < length && IsEscapable(text[j + 1])) {
        // The escaped character moves down to j and ++j then steps over it, so it is not taken for
        // a separator.
        text.erase(j, 1);
        --length;
      }
      continue;
    }
    if (c == u'.' || j == length) {
      if (j > current) segments_.push_back(PathSegment{PathSegment::kKey, text.substr(current, j - current), 0});
      current = j + 1;
    } else if (c == u'[') {
      indexStart = j + 1;
      // In "a[2][0]" this stores a; at the second bracket j equals current, so no empty key is
      // made.
      if (j > current) segments_.push_back(PathSegment{PathSegment::kKey, text.substr(current, j - current), 0});
      indexSeen = true;
      current = indexStart;
    } else if (c == u']') {
      if (indexSeen) {
        const std::u16string_view digits = std::u16string_view(text).substr(indexStart, j - indexStart);
        segments_.push_back(PathSegment{PathSegment::kIndex, std::u16string(), ReadInt32(digits)});
      }
      current = j + 1;
    }
  }
}

JsonNode* ResolveForReading(JsonNode* start, const JsonPath& path) {
  JsonNode* node = start;
  for (const PathSegment& step : path.segments()) {
    if (!node) return nullptr;
    if (step.kind == PathSegment::kKey)
      node = FindMember(node, step.key);
    else if (node->type == JsonType::Array)
      node = ElementAtIndex(node, step.index);
    else
      node = MemberAt(node, step.index);  // nullptr for anything but an Object
  }
  return node;
}

JsonNode* ResolveForWriting(JsonNode* start, const JsonPath& path) {
  JsonNode* node = start;
  for (const PathSegment& step : path.segments()) {
    if (!node) return nullptr;
    if (step.kind == PathSegment::kKey) {
      if (!ConvertToObject(node)) return nullptr;
      JsonNode* member = FindMember(node, step.key);
      if (!member) {
        member = MakeNullNode();
        if (!member || !StoreMember(node, step.key, member)) return nullptr;
      }
      node = member;
      continue;
    }
    // A negative index is refused before the conversion, so this node keeps its kind.
    if (step.index < 0 || !ConvertToArray(node)) return nullptr;
    // Index 3 on an empty array appends four Nulls, at 0 to 3.
    while (ChildCount(node) <= step.index) {
      if (!AppendElement(node, MakeNullNode())) return nullptr;
    }
    node = ElementAtIndex(node, step.index);
  }
  return node;
}

}  // namespace zir
