/*
 * Turns script values into ready-made conversions that can be looked up by number. The function
 * text in kConvertSource reduces a value to a five-element record. AddRecord reads such a record,
 * while AddNumber and AddString work out the same fields natively. Ordinary values end in Add,
 * which files them in a ring of slots under a fresh handle, and Get finds them again; undefined,
 * null and booleans that arrive by record get fixed handles instead. One mutex guards the ring and
 * the handle counter.
 */
#include "script_values.h"

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace node {

// Each conversion has its own try, so one that throws spoils just its own field: for a Symbol, v|0
// and Number(v) throw, giving 0 and 'NaN', while String(v) still works. The number travels as text
// because JSON has no NaN or Infinity.
const char kConvertSource[] =
    "function(v){var t=v===null?'null':Array.isArray(v)?'array':typeof v,s,i,n;"
    "try{s=String(v)}catch(e){s=''}"
    "try{i=v|0}catch(e){i=0}"
    "try{n=String(Number(v))}catch(e){n='NaN'}"
    "return [t,s,!!v,i,n];}";

static double ParseNumberText(const std::string& text);
static std::string NumberToText(double number);
static int32_t ToInt32(double number);

ValueTable& Values() {
  static ValueTable* table = new ValueTable;  // lives until the process ends
  return *table;
}

// The slot is the handle modulo 8192, so handle 8208 lands in slot 16 and overwrites handle 16.
// Keeping the handle beside the value lets Get notice the replacement.
ScriptHandle ValueTable::Add(ScriptValue value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Sized once, on first use, and not resized later, so references handed out by Get do not move.
  if (slots_.empty()) slots_.resize(kCapacity);
  ScriptHandle handle = next_++;
  Slot& slot = slots_[static_cast<size_t>(handle % kCapacity)];
  slot.handle = handle;
  slot.value = std::move(value);
  return handle;
}

ScriptHandle ValueTable::AddRecord(const Json& record) {
  // Elements 0 to 4 are read below; a shorter record counts as undefined.
  if (record.size() < 5) return kUndefined;
  ScriptValue value;
  value.type = record.at(0).Str();
  if (value.type == "exception") return kUndefined;  // the script threw
  if (value.type == "undefined") return kUndefined;
  // The fixed handles return before Add, so these values use up no slot.
  if (value.type == "boolean") return record.at(2).Bool() ? kTrue : kFalse;
  value.utf8 = record.at(1).Str();
  if (value.type == "null") return kNull;
  value.utf16 = Utf8ToUtf16(value.utf8);
  value.truthy = record.at(2).Bool();
  value.int32 = static_cast<int32_t>(record.at(3).Int());
  value.number = ParseNumberText(record.at(4).Str());
  return Add(std::move(value));
}

ScriptHandle ValueTable::AddNumber(double number) {
  ScriptValue value;
  value.type = "number";
  value.utf8 = NumberToText(number);
  value.utf16 = Utf8ToUtf16(value.utf8);
  // NaN needs its own test because NaN != 0 is true.
  value.truthy = number != 0 && !std::isnan(number);
  value.int32 = ToInt32(number);
  value.number = number;
  return Add(std::move(value));
}

ScriptHandle ValueTable::AddString(std::string utf8) {
  ScriptValue value;
  value.type = "string";
  // Truthiness looks at the untrimmed text: a single space is truthy although its number is 0.
  value.truthy = !utf8.empty();
  // Number("  12 ") is 12, Number("") is 0, Number("x") is NaN.
  size_t a = utf8.find_first_not_of(" \t\r\n"), b = utf8.find_last_not_of(" \t\r\n");
  std::string trimmed = a == std::string::npos ? std::string() : utf8.substr(a, b - a + 1);
  value.number = trimmed.empty() ? 0 : ParseNumberText(trimmed);
  value.int32 = ToInt32(value.number);
  // Must come before the move on the next line, which leaves utf8 unspecified.
  value.utf16 = Utf8ToUtf16(utf8);
  value.utf8 = std::move(utf8);
  return Add(std::move(value));
}

const ScriptValue& ValueTable::Get(ScriptHandle handle) {
  static const ScriptValue undefinedValue;
  static const ScriptValue nullValue = [] {
    ScriptValue v;
    v.type = "null";
    v.utf8 = "null";
    v.utf16 = L"null";
    return v;
  }();
  static const ScriptValue trueValue = [] {
    ScriptValue v;
    v.type = "boolean";
    v.utf8 = "true";
    v.utf16 = L"true";
    v.truthy = true;
    v.int32 = 1;
    v.number = 1;
    return v;
  }();
  static const ScriptValue falseValue = [] {
    ScriptValue v;
    v.type = "boolean";
    v.utf8 = "false";
    v.utf16 = L"false";
    return v;
  }();
  switch (handle) {
    case kNull: return nullValue;
    case kTrue: return trueValue;
    case kFalse: return falseValue;
    default: break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The range test covers kUndefined, zero and negative handles, and so keeps the index below from
  // going negative.
  if (handle < kFirstDynamic || slots_.empty()) return undefinedValue;
  const Slot& slot = slots_[static_cast<size_t>(handle % kCapacity)];
  return slot.handle == handle ? slot.value : undefinedValue;
}

std::wstring Utf8ToUtf16(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The first call measures and the second fills. Passing the byte count instead of -1 keeps
  // embedded zeros and leaves the terminator out of n.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf16ToUtf8(const wchar_t* text, size_t length) {
  if (!text || length == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

static double ParseNumberText(const std::string& text) {
  if (text == "NaN") return NAN;
  if (text == "Infinity") return INFINITY;
  if (text == "-Infinity") return -INFINITY;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Leftover text makes the whole result NaN: "12px" stops at the 'p'.
  return end && *end == '\0' ? v : NAN;
}

static std::string NumberToText(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
  // Negative zero also compares equal to 0, so it prints without a sign.
  if (number == 0) return "0";
  // The shortest text that reads back as the same number, as JavaScript prints.
  char buf[40];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, number);
    if (std::strtod(buf, nullptr) == number) break;
  }
  return buf;
}

// Wraps modulo 2^32 and reads the result as signed: 4294967297 gives 1, 3000000000 gives
// -1294967296, and -1 becomes 4294967295 and then -1 again. NaN and the infinities give 0.
static int32_t ToInt32(double number) {
  if (!std::isfinite(number)) return 0;
  double t = std::trunc(number);
  double m = std::fmod(t, 4294967296.0);
  if (m < 0) m += 4294967296.0;
  uint32_t u = static_cast<uint32_t>(m);
  return static_cast<int32_t>(u);
}

}  // namespace node
