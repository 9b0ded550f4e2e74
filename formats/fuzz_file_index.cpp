// The file index reader under ASan/UBSan: whatever the server sends, the
// reader answers with an index or a refusal, and a refusal leaves nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/file_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zir::FileIndex index;
  const zir::Result parsed = zir::ParseFileIndex(std::string_view(reinterpret_cast<const char*>(data), size), index);
  if (!parsed.ok() && (!index.files.empty() || !index.time.empty())) std::abort();
  for (const auto& [member, file] : index.files) {
    // What the reader let through names no path and a content of its own.
    if (member.empty() || member.find_first_of(".[]\\") != std::string::npos) std::abort();
    if (!file.folder && (file.content.name.compare(0, 64, file.content.sha256) != 0 ||
                         file.storedName.find_first_of("\\/:") != std::string::npos))
      std::abort();
  }
  return 0;
}
