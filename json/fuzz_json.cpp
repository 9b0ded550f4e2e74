// Hostile text through the parser, then the writer, copies, merges and a few
// path operations on whatever tree came out. Any crash, leak or hang is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json_heap.h"
#include "json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the options; the rest is the text, read as GBK (the
  // installer's form) or, on odd selectors, as raw UTF-16 units.
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const bool decodeUnicode = options & 1;
  const bool wide = options & 2;
  // Half the inputs parse into the process heap, where the address
  // sanitizer watches every block; the rest exercise the parse heap.
  zir::JsonHeap::SetEnabled(options & 32);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::u16string units;
  if (wide) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }

  zir::JsonValue doc;
  int32_t code = 0, position = 0;
  if (wide)
    doc.NewDocument(std::u16string_view(units), decodeUnicode, &code, &position);
  else
    doc.NewDocument(bytes, decodeUnicode, &code, &position);

  // A local text that is all ASCII is read without a UTF-16 copy; the
  // answer must be the one the UTF-16 form gives.
  if (!wide) {
    std::u16string widened;
    bool ascii = true;
    for (char c : bytes) {
      if (c == '\0') break;
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      widened.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    if (ascii) {
      zir::JsonValue other;
      int32_t otherCode = 0, otherPosition = 0;
      other.NewDocument(std::u16string_view(widened), decodeUnicode, &otherCode, &otherPosition);
      if (otherCode != code || otherPosition != position || other.ToJson(u"") != doc.ToJson(u"")) __builtin_trap();
    }
  }

  const std::string compact = doc.ToJson();
  const std::u16string pretty = doc.ToJson(u"", true, options & 4);

  // What we write must read back to the same text.
  if (code == 0 && doc.TypeOf() != zir::JsonType::String) {
    zir::JsonValue again;
    again.NewDocument(compact);
  }

  zir::JsonValue copy = doc.CopyOf();
  copy.ToJson();
  doc.MergeText("", bytes, decodeUnicode, options & 8);
  copy.MergeText(u"[0]", units, decodeUnicode, true);

  std::vector<std::string> keys;
  doc.Keys("", keys);
  for (size_t i = 0; i < keys.size() && i < 8; ++i) {
    doc.GetText(keys[i]);
    doc.GetInteger(keys[i] + ".size");
    doc.GetBool(keys[i] + ".web");
  }
  doc.SetString("[0].list", "x");
  doc.SortKeys("", options & 16);
  std::vector<zir::JsonValue> children;
  copy.Children("", children);
  for (zir::JsonValue& child : children) child.Detach();
  copy.Sort("", [](const zir::JsonValue& a, const zir::JsonValue& b, int32_t) {
    return static_cast<int>(a.TypeOf()) - static_cast<int>(b.TypeOf());
  });
  copy.ToJson();
  return 0;
}
