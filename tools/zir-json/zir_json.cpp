// zir-json [--pretty] FILE
//
// Reads FILE as the installer reads a package list (GBK bytes, code page
// 936), parses it with \u escapes left as they are, and prints the error code
// and position ("0 0" on success) and, on success, the document as the
// installer would write it, in UTF-8. Exit status 0 on success, 1 on a parse
// error, 2 when the file cannot be read or the arguments are wrong.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "json_value.h"
#include "text.h"

constexpr int kExitParseError = 1;
constexpr int kExitUsage = 2;

static bool ReadFileBytes(const char* path, std::string& bytes);

int main(int argc, char** argv) {
  bool pretty = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--pretty")
      pretty = true;
    else if (!path)
      path = argv[i];
    else
      path = nullptr, i = argc;  // a second file name: usage error below
  }
  if (!path || argc > 3) {
    std::fprintf(stderr, "usage: zir-json [--pretty] FILE\n");
    return kExitUsage;
  }
  std::string bytes;
  if (!ReadFileBytes(path, bytes)) {
    std::fprintf(stderr, "zir-json: cannot read %s\n", path);
    return kExitUsage;
  }
  zir::JsonValue doc;
  int32_t code = 0, position = 0;
  const bool parsed = doc.NewDocument(bytes, false, &code, &position);
  std::printf("%d %d\n", static_cast<int>(code), static_cast<int>(position));
  if (!parsed) return kExitParseError;
  const std::string text = zir::WideToUtf8(doc.ToJson(u"", pretty));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

static bool ReadFileBytes(const char* path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}
