// Publisher signatures and SHA-256 over Windows CNG (bcrypt.dll).
//
// The publisher signs each list it serves (the package list and the
// installer's digest file) with ECDSA on the curve P-256 over SHA-256 of the
// file's exact bytes. The signature travels in a file of its own beside the
// signed one ("setup.update.sig" beside "setup.update"): exactly 64 bytes,
// r then s, each a 32-byte big-endian number (the IEEE P1363 form that
// BCryptVerifySignature takes; no DER, no Base64, no line break).
//
// The key is given to CNG as a BCRYPT_ECCPUBLIC_BLOB: the BCRYPT_ECCKEY_BLOB
// header (magic "ECS1", key size 32) followed by X and Y, 72 bytes. The build
// makes that blob from a PEM public key or from the raw 65-byte point (see
// cmake/publisher_key.cmake and publisher_key.h).
//
// bcrypt.dll is not one of the KnownDLLs, so it is not imported: it is loaded
// from System32 on first use, and a copy planted beside the installer (say in
// a Downloads folder) is never the one that checks signatures.
//
// Every routine is safe on any thread: each call opens and closes its own CNG
// objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "formats/signature_format.h"

namespace zir {

constexpr size_t kSha256Size = 32;
constexpr size_t kEcdsaP256SignatureSize = kSignatureSize;
constexpr size_t kEcdsaP256PublicBlobSize = 8 + 2 * 32;

enum class SignatureCheck {
  kOk,                // the signature is the key's over these bytes
  kNoKeyCarried,      // nothing to check against (the installer behaves as without signatures)
  kMissingSignature,  // no signature bytes at all
  kBadSignature,      // a signature, but not a valid one of the key over these bytes
  kError,             // the check itself could not run (CNG missing or failing, unusable key)
};

// A caller uses what it checked only on kOk (or, when it may go on without
// signatures, on kNoKeyCarried); every other result is a refusal.
struct SignatureResult {
  SignatureCheck check = SignatureCheck::kError;
  std::string reason;  // one line, for the log; names the failing call and its status
  bool ok() const { return check == SignatureCheck::kOk; }
};

// Verifies `signature` (64 bytes r||s) over SHA-256 of `bytes` with the key in
// `publicBlob` (a BCRYPT_ECCPUBLIC_BLOB for P-256). An empty blob gives
// kNoKeyCarried, empty signature bytes kMissingSignature, a signature of any
// other length than 64 bytes kBadSignature.
SignatureResult VerifyEcdsaP256Sha256(std::string_view publicBlob, std::string_view bytes,
                                      std::string_view signature);

// SHA-256 as 64 upper-case hexadecimal digits, like the MD5 routines of
// DigestService; empty text on any failure or for a missing file. An existing
// empty file gives the digest of zero bytes; empty bytes give empty text.
std::string Sha256OfFile(const std::string& path);
std::string Sha256OfBytes(std::string_view bytes);

// MD5 and SHA-256 of an open file, read once from its start through
// `file` (a handle with read access; the caller keeps it open, so the bytes
// it uses later are the bytes hashed). Upper-case hexadecimal like the
// routines above; on failure both are empty and `failure` says why.
struct FileDigests {
  std::string md5;
  std::string sha256;
  uint64_t size = 0;  // bytes read
  std::string failure;
};
FileDigests DigestsOfOpenFile(void* file);

// MD5 and SHA-256 of bytes given in their order, both in one pass: a file
// hashed as it arrives, not read again once whole.
class RunningDigests {
 public:
  RunningDigests();
  ~RunningDigests();
  RunningDigests(const RunningDigests&) = delete;
  RunningDigests& operator=(const RunningDigests&) = delete;
  // False once a step failed (Finish then says why).
  bool Add(const void* bytes, size_t count);
  uint64_t size() const { return size_; }
  // The digests of every byte added; the object is spent.
  FileDigests Finish();

 private:
  struct State;
  State* state_;
  uint64_t size_ = 0;
  std::string failure_;
};

// The name of a result's check, for logs and test messages.
const char* SignatureCheckName(SignatureCheck check);

}  // namespace zir
