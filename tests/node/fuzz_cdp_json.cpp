// Whatever the browser (or a broken peer) sends must not crash the reader,
// and every string it yields must survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cdp_json.h"

static void CheckStrings(const node::Json& v, int depth) {
  if (depth > 300) return;
  if (v.IsString()) {
    node::Json back;
    if (!node::Json::Parse(node::JsonQuote(v.Str()), &back) || back.Str() != v.Str()) std::abort();
  }
  for (size_t i = 0; i < v.size(); ++i) CheckStrings(v.at(i), depth + 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  node::Json v;
  if (node::Json::Parse(std::string(reinterpret_cast<const char*>(data), size), &v)) CheckStrings(v, 0);
  return 0;
}
