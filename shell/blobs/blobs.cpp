/*
 * Gives access to the data linked into the program and checks that each piece has the shape its
 * use needs. GetBlob turns a pair of start and end symbols into a pointer and a size, without
 * copying. BlobProblem takes such bytes, rejects empty ones first and then picks the check for a
 * DLL, a page or an icon; an empty answer means no problem was found.
 */
#include "blobs.h"

// Defined by the generated blobs_data.c, which pulls each file in with .incbin.
extern "C" {
// The asm label fixes the exact symbol name, so the compiler adds no prefix such as a leading
// underscore and the name matches the one in the data. Declared as an array, the name itself is
// the address.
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
  // Reached only by a value outside the enum; BlobProblem reports such a result as empty.
  return Blob{nullptr, 0};
}

const char* BlobName(BlobId id) {
  switch (id) {
    case BlobId::Curl: return "libcurl.dll";
    case BlobId::Engine: return "node.dll";
    case BlobId::Archiver: return "7-zip32.dll";
    case BlobId::Page: return "installer page";
    case BlobId::ConsoleIcon: return "console icon";
  }
  return "?";
}

namespace {

constexpr uint16_t kMachineI386 = 0x014c;
constexpr uint16_t kImageFileDll = 0x2000;
constexpr size_t kPeOffsetField = 0x3c;

// The caller must make sure that at + width lies within bytes, and width may be at most 4. The
// bytes 4C 01 give 0x014C; the cast to uint8_t keeps bytes of 0x80 and above from being
// sign-extended.
uint32_t ReadLittleEndian(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return value;
}

std::string DllProblem(std::string_view bytes) {
  if (bytes.size() < kPeOffsetField + 4 || bytes.substr(0, 2) != "MZ") return "it is not a Windows program image";
  // This offset comes from the data, so it is compared with the size before the subtraction, which
  // would otherwise wrap around. The 24 bytes asked for are the signature and the 20-byte file
  // header, whose characteristics field ends at pe + 24.
  size_t pe = ReadLittleEndian(bytes, kPeOffsetField, 4);
  // Signature (4), machine (2), ... characteristics at +22 of the file header.
  if (pe > bytes.size() || bytes.size() - pe < 24 || bytes.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return "it has no PE header";
  if (ReadLittleEndian(bytes, pe + 4, 2) != kMachineI386) return "it is not a 32-bit x86 image";
  if (!(ReadLittleEndian(bytes, pe + 22, 2) & kImageFileDll)) return "it is not a DLL";
  return {};
}

std::string PageProblem(std::string_view bytes) {
  // The page is built from installer.html with jQuery inline; a page cut
  // short or built without its script would show a blank or dead window.
  if (bytes.find("<html") == std::string_view::npos || bytes.find("</html>") == std::string_view::npos)
    return "it is not a whole HTML document";
  if (bytes.find("jQuery") == std::string_view::npos) return "jQuery is not inline";
  return {};
}

// The smallest size accepted is 22 bytes, the 6-byte header and one 16-byte entry; the entries
// themselves are not examined.
std::string IconProblem(std::string_view bytes) {
  // ICONDIR: reserved 0, type 1, a count above 0, then its entries.
  if (bytes.size() < 6 + 16 || bytes.substr(0, 4) != std::string_view("\0\0\1\0", 4) ||
      ReadLittleEndian(bytes, 4, 2) == 0)
    return "it is not an ICO file";
  return {};
}

}  // namespace

std::string BlobProblem(BlobId id, std::string_view bytes) {
  if (bytes.empty()) return "it is empty";
  switch (id) {
    case BlobId::Curl:
    case BlobId::Engine:
    case BlobId::Archiver: return DllProblem(bytes);
    case BlobId::Page: return PageProblem(bytes);
    case BlobId::ConsoleIcon: return IconProblem(bytes);
  }
  return "it is unknown";
}

}  // namespace zir
