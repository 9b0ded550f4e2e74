/*
 * Reads JSON text into a tree of Json values and writes JSON text piece by piece. Json::Parse runs
 * a recursive descent parser over the text with one shared position, pos_; each step returns false
 * at the first error, which ends the whole parse and leaves a null value. Lookups on the tree give
 * a shared null value instead of failing. In the other direction JsonObject appends members to
 * body_, quoting keys and strings with JsonQuote.
 */
#include "cdp_json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace node {

// Deeper nesting than this is no DevTools message: refuse it rather than
// recurse without bound on a hostile or broken peer.
constexpr int kMaxDepth = 200;

static void AppendUtf8(std::string* out, uint32_t cp);
static int HexDigit(char c);

class JsonParser {
 public:
  // Keeps only a view: the text must outlive the parser.
  explicit JsonParser(std::string_view text) : s_(text) {}

  bool Document(Json* out) {
    if (!Value(out, 0)) return false;
    Space();
    // Anything but white space after the value makes the document invalid, so "1 2" is refused.
    return pos_ == s_.size();
  }

 private:
  void Space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Compares just the word's length; in "truex" the leftover x is refused by whoever reads on.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool Value(Json* out, int depth) {
    // The outermost value has depth 0, so a value inside 200 arrays still passes and one inside
    // 201 does not.
    if (depth > kMaxDepth) return false;
    Space();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') return Object(out, depth);
    if (c == '[') return Array(out, depth);
    if (c == '"') {
      out->type_ = Json::Type::String;
      return String(&out->text_);
    }
    if (c == 't') { out->type_ = Json::Type::Bool; out->flag_ = true; return Literal("true"); }
    if (c == 'f') { out->type_ = Json::Type::Bool; out->flag_ = false; return Literal("false"); }
    if (c == 'n') { out->type_ = Json::Type::Null; return Literal("null"); }
    // Every other character lands here, and Number refuses it when no digit follows the optional
    // minus.
    return Number(out);
  }
  bool Number(Json* out) {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      size_t frac = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == frac) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      size_t exp = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == exp) return false;
    }
    // strtod needs a terminated string, which a view into the text is not. The checks above have
    // already fixed where the number ends.
    std::string copy(s_.substr(start, pos_ - start));
    out->type_ = Json::Type::Number;
    out->number_ = std::strtod(copy.c_str(), nullptr);
    return true;
  }
  // Moves pos_ only when all four digits are valid; a failure leaves it where it was.
  bool Hex4(uint32_t* v) {
    if (pos_ + 4 > s_.size()) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = HexDigit(s_[pos_ + i]);
      if (d < 0) return false;
      *v = (*v << 4) | static_cast<uint32_t>(d);
    }
    pos_ += 4;
    return true;
  }
  bool String(std::string* out) {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      // Copy plain runs at once: screencast frames carry strings of several
      // hundred kilobytes.
      size_t run = pos_;
      // The cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and end
      // the run as if they were control characters.
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' &&
             static_cast<unsigned char>(s_[pos_]) >= 0x20) ++pos_;
      out->append(s_.data() + run, pos_ - run);
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // raw control character
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            size_t save = pos_;
            pos_ += 2;
            uint32_t low;
            if (Hex4(&low) && low >= 0xDC00 && low <= 0xDFFF) {
              // Joins the two halves of a surrogate pair: D83D and DE00 give 0x10000 + (0x3D <<
              // 10) + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          // A lone surrogate cannot be UTF-8: it becomes U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool Array(Json* out, int depth) {
    ++pos_;
    out->type_ = Json::Type::Array;
    Space();
    // The empty array is settled here because the loop demands a value each time round, which also
    // refuses a trailing comma as in "[1,]".
    if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return true; }
    for (;;) {
      out->items_.emplace_back();
      // The pointer into items_ stays valid during the call, as the recursion only grows the new
      // element's own vectors.
      if (!Value(&out->items_.back(), depth + 1)) return false;
      Space();
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }
  bool Object(Json* out, int depth) {
    ++pos_;
    out->type_ = Json::Type::Object;
    Space();
    if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return true; }
    for (;;) {
      Space();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      // keys_ and items_ grow in step: the key at index i belongs to the item at index i, which
      // the lookup relies on.
      out->keys_.emplace_back();
      if (!String(&out->keys_.back())) return false;
      Space();
      if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
      out->items_.emplace_back();
      if (!Value(&out->items_.back(), depth + 1)) return false;
      Space();
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// One null for all failed lookups. It lives until the process ends, so the returned references
// stay valid and lookups can be chained without checks, as in message["a"]["b"].
static const Json& NullJson() {
  static const Json null;
  return null;
}

const Json& Json::operator[](std::string_view key) const {
  if (type_ != Type::Object) return NullJson();
  // A linear search in document order: of duplicate keys, the first one wins.
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return items_[i];
  }
  return NullJson();
}

const Json& Json::at(size_t index) const {
  if (type_ != Type::Array || index >= items_.size()) return NullJson();
  return items_[index];
}

bool Json::Parse(std::string_view text, Json* out) {
  *out = Json();
  JsonParser parser(text);
  if (parser.Document(out)) return true;
  *out = Json();
  return false;
}

// Writes one to four bytes, with the lead byte telling the length and six bits in each byte after
// it. U+00E9 takes the second branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9. The caller has already
// replaced surrogates.
static void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

static int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns the text with its surrounding quotes. Bytes from 0x80 up pass through unchanged, so the
// result is valid UTF-8 only if the input was.
std::string JsonQuote(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  for (char ch : utf8) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Puts a comma before every member but the first, told by body_ being empty. Int("id", 7) and then
// Str("method", "x") leave "id":7,"method":"x". Keys are not checked for duplicates.
void JsonObject::Key(std::string_view key) {
  if (!body_.empty()) body_.push_back(',');
  body_ += JsonQuote(key);
  body_.push_back(':');
}

JsonObject& JsonObject::Str(std::string_view key, std::string_view utf8) {
  Key(key);
  body_ += JsonQuote(utf8);
  return *this;
}

JsonObject& JsonObject::Num(std::string_view key, double value) {
  Key(key);
  if (!std::isfinite(value)) value = 0;  // JSON has no NaN or Infinity
  char buf[40];
  // 17 significant digits are enough to read the same double back.
  std::snprintf(buf, sizeof buf, "%.17g", value);
  body_ += buf;
  return *this;
}

JsonObject& JsonObject::Int(std::string_view key, int64_t value) {
  Key(key);
  // Written as an integer, so large values keep all their digits instead of passing through a
  // double.
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Bool(std::string_view key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}

// The text goes in unquoted and unchecked: it must be one complete JSON value. An empty string
// would leave the key without a value and spoil the whole object.
JsonObject& JsonObject::Raw(std::string_view key, std::string_view json) {
  Key(key);
  body_ += json;
  return *this;
}

}  // namespace node
