// Script values handed to the host as 64-bit numbers. The page computes
// each value's conversions (ToString, ToBoolean, ToInt32, ToNumber) with its
// own semantics when the value is produced; the table keeps them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cdp_json.h"

namespace node {

class WebView;

using ScriptHandle = int64_t;

struct ScriptValue {
  std::string type = "undefined";  // typeof
  std::string utf8 = "undefined";  // String(v)
  std::wstring utf16 = L"undefined";
  bool truthy = false;             // Boolean(v)
  int32_t int32 = 0;               // v | 0
  double number = 0;               // Number(v)
};

// The execution state of one bound-function call, or a view's global one.
struct ExecState {
  WebView* view = nullptr;
  std::vector<ScriptHandle> args;
};

// Bounded: the oldest values are recycled, and a recycled handle reads as
// undefined instead of as another value.
class ValueTable {
 public:
  static constexpr ScriptHandle kUndefined = 1;
  static constexpr ScriptHandle kNull = 2;
  static constexpr ScriptHandle kTrue = 3;
  static constexpr ScriptHandle kFalse = 4;

  ScriptHandle Add(ScriptValue value);
  // From the page's record [typeof, String, Boolean, ToInt32, String(Number)].
  ScriptHandle AddRecord(const Json& record);
  ScriptHandle AddNumber(double number);
  ScriptHandle AddString(std::string utf8);
  // The stored value; unknown handles give undefined. The reference stays
  // valid until the value is recycled.
  const ScriptValue& Get(ScriptHandle handle);

 private:
  static constexpr size_t kCapacity = 8192;
  static constexpr ScriptHandle kFirstDynamic = 16;
  struct Slot {
    ScriptHandle handle = 0;
    ScriptValue value;
  };
  std::mutex mutex_;
  std::vector<Slot> slots_;
  ScriptHandle next_ = kFirstDynamic;
};

ValueTable& Values();

// Page-side function (source text) that turns a value into its record.
extern const char kConvertSource[];

std::wstring Utf8ToUtf16(const std::string& utf8);
std::string Utf16ToUtf8(const wchar_t* text, size_t length);

}  // namespace node
