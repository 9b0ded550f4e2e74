// The publisher's signature of a file it serves (the package list, the
// installer's digest file and release record): a file of its own beside the
// signed one, F + ".sig" ("setup.update.sig" beside "setup.update"). ECDSA on
// the curve P-256 over SHA-256 of F's exact bytes, stored as exactly 64
// bytes, r then s, each a 32-byte big-endian number (IEEE P1363: what
// BCryptVerifySignature takes). No DER, no Base64, no line break.
// zir-publish writes it (publish_signature.h), the installer checks it
// (crypto/signature.h).
#pragma once

#include <cstddef>

namespace zir {

inline constexpr char kSignatureSuffix[] = ".sig";
inline constexpr size_t kSignatureSize = 64;

}  // namespace zir
