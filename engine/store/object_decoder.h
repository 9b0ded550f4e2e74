// Decoding one object of the per-file store: an xz stream, read with 7-Zip's
// own C decoder, into the file it stands for.
#pragma once

#include <cstdint>
#include <string>

#include "result.h"

namespace zir {

// Decodes the xz stream(s) in `encodedPath` into `decodedPath` (created or
// replaced). `expectedSize` is the size the signed file index lists and a
// hard bound: the decoder is never asked for more than one byte past it, so
// a stream that would grow beyond it (a decompression bomb) stops there and
// fails with nothing more written. A block that declares a dictionary
// larger than names::ObjectDictionaryBound(expectedSize) is refused before
// anything is allocated for it. Ok only when the input is whole xz
// (every stream closed, its checks right) and exactly `expectedSize` bytes
// came out. A failure may leave a partial `decodedPath` behind.
Result DecodeXzFile(const std::string& encodedPath, const std::string& decodedPath, uint64_t expectedSize);

}  // namespace zir
