// Signing the lists the publisher serves, and checking such signatures, in
// the form formats/signature_format.h describes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "formats/signature_format.h"

namespace zir::publish {


class SigningKey;
struct SigningKeyDeleter {
  void operator()(SigningKey* key) const;
};
using SigningKeyPtr = std::unique_ptr<SigningKey, SigningKeyDeleter>;

// The publisher's private key: a PEM EC P-256 private key file. Null with
// `error` set when the file is missing, unreadable or holds another kind of key.
SigningKeyPtr LoadSigningKey(const std::string& path, std::string* error);
// A public key to check with: a PEM public key (or a PEM private key, whose
// public half is used) or the raw 65-byte point 04 || X || Y, the same forms
// the installer's build option takes.
SigningKeyPtr LoadVerifyingKey(const std::string& path, std::string* error);

// The 64-byte signature of `bytes`; empty with `error` set on failure.
std::string Sign(const SigningKey& key, std::string_view bytes, std::string* error);
// Writes path + ".sig" for the file at `path` as it is on disk now.
bool SignFile(const SigningKey& key, const std::string& path, std::string* error);
// True when `signature` is the key's over `bytes`; else false with `why`.
bool VerifySignature(const SigningKey& key, std::string_view bytes, std::string_view signature, std::string* why);

}  // namespace zir::publish
