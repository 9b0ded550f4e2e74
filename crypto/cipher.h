// Password-based RC4 and RC2 over CryptoAPI. The four operations are members
// of DigestService (they use its context); this header names the piece sizes
// they work in.
#pragma once

#include "digest_service.h"

namespace zir {

// Data goes through CryptEncrypt/CryptDecrypt in pieces of this size; the
// piece that reaches the end carries the final flag.
constexpr size_t kCipherPiece = 1000;
// One RC2 piece plus room for the block of padding the final call may add.
constexpr size_t kRc2WorkBuffer = 1008;
constexpr size_t kRc2Block = 8;

}  // namespace zir
