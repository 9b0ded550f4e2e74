// The carried publisher key: the blob generated at build time
// (cmake/embed_publisher_key.cmake) behind the engine's one call.
#include "publisher_key.h"

#include <cstddef>

namespace zir {

// The generated source names its blob after the library it is built into
// (ZIR_PUBLISHER_KEY_SYMBOL), so a test can carry a key of its own beside
// another blob; the size is 0 when no key is carried.
#define ZIR_JOIN2(a, b) a##b
#define ZIR_JOIN(a, b) ZIR_JOIN2(a, b)
#define ZIR_KEY_SIZE ZIR_JOIN(ZIR_PUBLISHER_KEY_SYMBOL, Size)
extern const unsigned char ZIR_PUBLISHER_KEY_SYMBOL[];
extern const size_t ZIR_KEY_SIZE;

static std::string_view CarriedKey() {
  return std::string_view(reinterpret_cast<const char*>(ZIR_PUBLISHER_KEY_SYMBOL), ZIR_KEY_SIZE);
}

bool CarriesPublisherKey() { return ZIR_KEY_SIZE != 0; }

bool CarriesTestPublisherKey() { return CarriesPublisherKey() && ZIR_PUBLISHER_KEY_IS_TEST; }

const char* PublisherKeyLogLine() {
  if (CarriesTestPublisherKey()) return "publisher key: test publisher key (a build for tests, not for release)";
  if (CarriesPublisherKey()) return "publisher key: carried; lists must be signed";
  return "publisher key: none; lists are taken unsigned";
}

SignatureResult VerifyPublisherSignature(std::string_view bytes, std::string_view signature) {
  return VerifyEcdsaP256Sha256(CarriedKey(), bytes, signature);
}

}  // namespace zir
