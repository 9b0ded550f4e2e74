// The writer behind ToJson: a node and everything below it as JSON text.
// Internal to the library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zir {

struct JsonNode;

// Numbers from their literal, members in insertion order, no blanks; with
// `pretty`, objects get CR LF line breaks and tab indentation (arrays stay on
// one line). Iterative: nesting depth costs heap, not stack.
std::u16string WriteJson(const JsonNode* node, bool pretty, bool escape, int32_t initialCapacity);

// Backslash, slash, double quote, BS, TAB, LF, CR and FF escaped; every
// other character, control and non-ASCII ones included, as it is.
std::u16string EscapeText(std::u16string_view text);

}  // namespace zir
