// The small JSON texts the publisher writes (package list, manifest). Built in
// UTF-8 and converted to GBK as a whole at the end: escaping GBK bytes one by
// one would break characters whose trail byte is 0x5C ("\").
#pragma once

#include <string>
#include <string_view>

namespace zir::publish {

// A JSON string literal (quotes included) for UTF-8 text.
std::string JsonString(std::string_view utf8);

}  // namespace zir::publish
