// MD5 and SHA-1 digests of files and byte strings over the Windows crypto
// service (CryptoAPI), as upper-case hexadecimal or Base64, plus the
// password-based RC4 and RC2 ciphers that share its crypto context.
//
// The installer keeps one instance (`digests` in InstallerState) for the whole
// process. It is shared by the UI thread and the worker without a lock: every
// operation makes and drops its own hash and key objects, and the verify-only
// context never changes after construction.
//
// Texts (paths, passwords) are byte strings in the system code page (GBK);
// byte strings carry their own length in std::string and may hold zeros.
// Every failure gives an empty result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zir {

constexpr size_t kMd5Size = 16;
constexpr size_t kSha1Size = 20;
// Files are hashed piece by piece so a package volume never sits in memory;
// a piece holds most installed files whole (one read each).
constexpr size_t kDigestFileChunk = 256 * 1024;

class DigestService {
 public:
  // Acquires a verify-only PROV_RSA_FULL context. Never fails: without a
  // context every operation answers empty (see HasContext).
  DigestService();
  ~DigestService();
  DigestService(const DigestService&) = delete;
  DigestService& operator=(const DigestService&) = delete;

  // hex true: 40 upper-case hex digits; false: 28 Base64 characters.
  std::string Sha1OfFile(const std::string& path, bool hex = true) const;
  // Empty bytes give empty text (unlike an empty file).
  std::string Sha1OfBytes(std::string_view bytes, bool hex = true) const;
  // The first 20 bytes as upper-case hex; a shorter argument gives only
  // its own bytes (never read past it).
  std::string HexOf20(std::string_view bytes) const;

  // hex true: 32 upper-case hex digits; false: 24 Base64 characters ("==").
  std::string Md5OfFile(const std::string& path, bool hex = true) const;
  // The MD5 of what is left to read of a file the caller opened for reading
  // (a HANDLE; read to its end through the handle's own position).
  std::string Md5OfOpenFile(void* file, bool hex = true) const;
  std::string Md5OfBytes(std::string_view bytes, bool hex = true) const;
  std::string HexOf16(std::string_view bytes) const;

  // Password-based ciphers (crypto/cipher.cpp): MD5 of the password bytes,
  // CryptDeriveKey with the provider's defaults. Empty data, an empty
  // password or any CryptoAPI failure gives empty bytes.
  std::string Rc4Encrypt(std::string_view data, const std::string& password) const;
  std::string Rc4Decrypt(std::string_view data, const std::string& password) const;
  // Output is (length div 8 + 1) * 8 bytes (CBC, PKCS #5 padding).
  std::string Rc2Encrypt(std::string_view data, const std::string& password) const;
  // Padding removed; empty when the padding of the last block does not check out.
  std::string Rc2Decrypt(std::string_view data, const std::string& password) const;

  bool HasContext() const { return context_ != 0; }
  // The HCRYPTPROV, for the cipher unit.
  uintptr_t Context() const { return context_; }

 private:
  uintptr_t context_ = 0;  // HCRYPTPROV; 0 when acquisition failed
};

// Standard Base64 (CryptBinaryToStringA, CRYPT_STRING_BASE64); every "\r\n"
// removed unless keepLineBreaks. Empty bytes give empty text.
std::string Base64Text(std::string_view bytes, bool keepLineBreaks = false);

// "%02X" for each byte, in order.
std::string UpperHex(std::string_view bytes);

// Whether the file at `path` has the MD5 of `bytes`. An unreadable file or a
// missing crypto context gives no digest: that proves nothing, so the answer
// is false and a carried copy is then written afresh.
bool FileHasMd5Of(const DigestService* digests, const std::string& path, std::string_view bytes);

}  // namespace zir
