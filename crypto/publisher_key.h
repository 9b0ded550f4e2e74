// The publisher key the installer carries, and the one check the engine
// makes with it before it uses a list from the download server.
//
// The key is fixed at build time (-DZIR_PUBLISHER_KEY=file, a PEM public key
// or the raw 65-byte uncompressed point); a build without it carries none,
// and then every list is used as it comes, unsigned, as before.
#pragma once

#include <string_view>

#include "signature.h"

namespace zir {

// True when the build carries a publisher key.
bool CarriesPublisherKey();
// True when that key is a throw-away test key (the pair make generates in
// each build folder), never one a café should trust.
bool CarriesTestPublisherKey();
// The start of a run's log says which key the program carries: a test
// build must never pass for a release in a café's log.
const char* PublisherKeyLogLine();

// Checks `signature` (the bytes of the ".sig" file beside a list, as they
// came; empty when there was none) over `bytes` (the list, exactly as it
// came) against the carried key: kOk, kNoKeyCarried, kMissingSignature,
// kBadSignature or kError, each with its reason.
SignatureResult VerifyPublisherSignature(std::string_view bytes, std::string_view signature);

}  // namespace zir
