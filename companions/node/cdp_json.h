// A small JSON reader and writer for DevTools protocol messages. The engine
// library stands apart from the program that loads it, so it carries its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace node {

class Json {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool IsString() const { return type_ == Type::String; }
  bool IsNumber() const { return type_ == Type::Number; }
  bool IsObject() const { return type_ == Type::Object; }

  // Member lookup; a missing member (or a non-object) reads as null.
  const Json& operator[](std::string_view key) const;
  const Json& at(size_t index) const;
  size_t size() const { return items_.size(); }

  const std::string& Str() const { return text_; }
  double Num(double fallback = 0) const { return type_ == Type::Number ? number_ : fallback; }
  int64_t Int(int64_t fallback = 0) const {
    return type_ == Type::Number ? static_cast<int64_t>(number_) : fallback;
  }
  bool Bool(bool fallback = false) const { return type_ == Type::Bool ? flag_ : fallback; }
  std::string TakeStr() { return std::move(text_); }

  // Strict RFC 8259 text; false on any error (out is then null).
  static bool Parse(std::string_view text, Json* out);

 private:
  friend class JsonParser;
  Type type_ = Type::Null;
  bool flag_ = false;
  double number_ = 0;
  std::string text_;
  std::vector<Json> items_;                       // array elements or object values
  std::vector<std::string> keys_;                 // object keys, parallel to items_
};

// The text of a JSON string literal (with the quotes) for UTF-8 text.
std::string JsonQuote(std::string_view utf8);

// Builds one JSON object member by member.
class JsonObject {
 public:
  JsonObject& Str(std::string_view key, std::string_view utf8);
  JsonObject& Num(std::string_view key, double value);
  JsonObject& Int(std::string_view key, int64_t value);
  JsonObject& Bool(std::string_view key, bool value);
  JsonObject& Raw(std::string_view key, std::string_view json);
  std::string Text() const { return "{" + body_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string body_;
};

}  // namespace node
