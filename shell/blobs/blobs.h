// The five data blobs carried inside the program image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// Every blob, in the order the program checks them.
constexpr BlobId kAllBlobs[] = {BlobId::Curl, BlobId::Engine, BlobId::Archiver, BlobId::Page, BlobId::ConsoleIcon};

// The blob as messages name it ("libcurl.dll", "installer page", ...).
const char* BlobName(BlobId id);

// Why the carried bytes cannot serve as the blob, empty when they can: they
// are empty, a DLL is no 32-bit PE DLL, the page is no whole HTML document
// with jQuery inline, the icon is no ICO. A cheap check of the shape, made
// before anything is written or shown.
std::string BlobProblem(BlobId id, std::string_view bytes);

}  // namespace zir
