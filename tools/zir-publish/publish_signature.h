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

// Where the passphrase of an encrypted private key comes from: `passFile`
// (its first line), else the environment variable kPassphraseVariable, else
// a prompt, but only on a terminal: a build run from a script fails with
// the reason instead of waiting for an answer nobody gives.
constexpr char kPassphraseVariable[] = "ZIR_SIGNING_PASSPHRASE";

// The publisher's private key: a PEM EC P-256 private key file. Null with
// `error` set when the file is missing, unreadable, encrypted without a
// passphrase, or holds another kind of key.
SigningKeyPtr LoadSigningKey(const std::string& path, std::string* error, const std::string& passFile = "");
// A public key to check with: a PEM public key (or a PEM private key, whose
// public half is used) or the raw 65-byte point 04 || X || Y, the same forms
// the installer's build option takes.
SigningKeyPtr LoadVerifyingKey(const std::string& path, std::string* error);

// The public half as the raw 65-byte point 04 || X || Y.
std::string PublicPoint(const SigningKey& key);
// The key's fingerprint: SHA-256 of that point, lower-case hexadecimal.
std::string KeyFingerprint(const SigningKey& key);

// What public key a program image carries, as the installer's build embeds
// it (the CNG blob "ECS1", key size 32, X, Y).
enum class CarriedKey { kSame, kOther, kNone };
CarriedKey KeyCarriedBy(std::string_view image, const SigningKey& key);

// Writes a new P-256 key pair: `privatePath` (PEM, mode 0600, encrypted
// with AES-256 when `passphrase` is not empty) and `publicPath` (PEM).
// Refuses to overwrite either file.
bool GenerateKeyPair(const std::string& privatePath, const std::string& publicPath, const std::string& passphrase,
                     std::string* error);
// The passphrase `passFile`'s first line, or the environment's; empty when
// neither is given. False with `error` when the file cannot be read.
bool ReadPassphrase(const std::string& passFile, std::string* passphrase, std::string* error);

// The 64-byte signature of `bytes`; empty with `error` set on failure.
std::string Sign(const SigningKey& key, std::string_view bytes, std::string* error);
// Writes `signaturePath` (default: path + ".sig") for the file at `path`
// as it is on disk now, flushed to disk.
bool SignFile(const SigningKey& key, const std::string& path, std::string* error,
              const std::string& signaturePath = "");
// True when `signature` is the key's over `bytes`; else false with `why`.
bool VerifySignature(const SigningKey& key, std::string_view bytes, std::string_view signature, std::string* why);

}  // namespace zir::publish
