#include "blobs.h"

// Defined by the generated blobs_data.c, which pulls each file in with .incbin.
extern "C" {
extern const uint8_t zir_blob_curl[] __asm__("zir_blob_curl");
extern const uint8_t zir_blob_curl_end[] __asm__("zir_blob_curl_end");
extern const uint8_t zir_blob_engine[] __asm__("zir_blob_engine");
extern const uint8_t zir_blob_engine_end[] __asm__("zir_blob_engine_end");
extern const uint8_t zir_blob_archiver[] __asm__("zir_blob_archiver");
extern const uint8_t zir_blob_archiver_end[] __asm__("zir_blob_archiver_end");
extern const uint8_t zir_blob_page[] __asm__("zir_blob_page");
extern const uint8_t zir_blob_page_end[] __asm__("zir_blob_page_end");
extern const uint8_t zir_blob_icon[] __asm__("zir_blob_icon");
extern const uint8_t zir_blob_icon_end[] __asm__("zir_blob_icon_end");
}

namespace zir {

Blob GetBlob(BlobId id) {
  auto make = [](const uint8_t* b, const uint8_t* e) { return Blob{b, static_cast<size_t>(e - b)}; };
  switch (id) {
    case BlobId::Curl: return make(zir_blob_curl, zir_blob_curl_end);
    case BlobId::Engine: return make(zir_blob_engine, zir_blob_engine_end);
    case BlobId::Archiver: return make(zir_blob_archiver, zir_blob_archiver_end);
    case BlobId::Page: return make(zir_blob_page, zir_blob_page_end);
    case BlobId::ConsoleIcon: return make(zir_blob_icon, zir_blob_icon_end);
  }
  return Blob{nullptr, 0};
}

}  // namespace zir
