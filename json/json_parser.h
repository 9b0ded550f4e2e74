// The one-pass JSON parser behind Parse, NewDocument and MergeText.
//
// Lenient on purpose: single-quoted strings and names, unquoted names,
// trailing and empty commas, commas left out after nested containers. The
// open containers live on an explicit stack, so nesting depth costs heap,
// never call frames. Numbers keep their exact text as the node's literal.
// Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zir {

struct JsonNode;

struct JsonParseResult {
  int32_t code = 0;      // JsonParseError
  int32_t position = 0;  // UTF-16 index of the fault; 0 on success
};

// Parses `length` UTF-16 units into `root` (cleared first, its kind kept; a
// failed parse leaves it empty). The text needs no terminator.
JsonParseResult ParseJsonText(JsonNode* root, const char16_t* text, size_t length, bool decodeUnicode);
// The same for a local text whose bytes are all ASCII (below 0x80), read
// without converting it first: the result is the UTF-16 parse's.
JsonParseResult ParseAsciiJsonText(JsonNode* root, const char* text, size_t length, bool decodeUnicode);

// Resolves backslash escapes in place and answers the new length (the text
// only shrinks). `atBufferStart`: index 0 is the real start of the buffer,
// where an escaped newline cannot follow a CR and gives a lone LF.
size_t UnescapeJson(char16_t* buffer, size_t length, bool decodeUnicode, bool atBufferStart);

}  // namespace zir
