// Path expressions naming a node below a handle's node: "7z.[0]", "[3].list",
// "a[2][0]", "a\.b" (one member named a.b).
//
//  - "." and "[" end the current key text; empty key texts make no step, so
//    a.b, .a.b, a..b and a.b. are all the two steps a and b;
//  - "]" ends an index text, read as a decimal integer (optional blanks and
//    sign; 0 when there are no digits);
//  - a backslash before ".", "[", "]" or another backslash makes that
//    character an ordinary one; before anything else it stays in the text;
//  - no trimming and no quoting: every other character belongs to the name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zir {

struct PathSegment {
  enum Kind : uint32_t { kKey = 1, kIndex = 2 };
  uint32_t kind = kKey;
  std::u16string key;   // key steps
  int32_t index = 0;    // index steps
};

class JsonPath {
 public:
  // Splits `path`; an empty path gives no list (given() is false). A path such
  // as "." gives a list with no steps, which names the start node like the
  // empty path does except for Exists.
  explicit JsonPath(std::u16string_view path);
  explicit JsonPath(std::string_view localPath);  // GBK, code page 936

  bool given() const { return given_; }
  const std::vector<PathSegment>& segments() const { return segments_; }

 private:
  void Split(std::u16string_view path);
  bool given_ = false;
  std::vector<PathSegment> segments_;
};

}  // namespace zir
