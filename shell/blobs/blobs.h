// The five data blobs carried inside the program image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zir {

enum class BlobId {
  Curl,         // libcurl.dll, written beside the program at start-up
  Engine,       // node.dll, the web engine
  Archiver,     // 7-zip32.dll, written and loaded by the install driver
  Page,         // the installer page: UTF-8 HTML with its scripts inline
  ConsoleIcon,  // ICO of the console shortcut
};

struct Blob {
  const uint8_t* data;
  size_t size;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

Blob GetBlob(BlobId id);

}  // namespace zir
