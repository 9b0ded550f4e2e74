// The JSON string literal every writer of this folder uses. The texts are
// built in UTF-8 and converted to the manifest's code page (GBK) as a whole
// at the end: escaping GBK bytes one by one would break characters whose
// trail byte is 0x5C ("\").
#pragma once

#include <string>
#include <string_view>

namespace zir {

// `text` between quotes, with '"' and '\' escaped and control characters as
// \u00XX (the installer reads with \u decoding off; the names the publisher
// takes hold none, this only keeps the text valid JSON).
std::string JsonQuoted(std::string_view text);

}  // namespace zir
