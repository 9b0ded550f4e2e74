// Password-based RC4 and RC2 over the DigestService's CryptoAPI context.
#include "cipher.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>

namespace zir {

static std::string Rc4Transform(HCRYPTPROV context, std::string_view data, const std::string& password,
                                bool encrypt);

namespace {
// A key derived from the MD5 of the password bytes; the hash and the key are
// destroyed with the object on every path.
class PasswordKey {
 public:
  // Runs create, hash and derive in order and stops at the first failure, leaving key_ at 0.
  // Callers must therefore test get() before using the key.
  PasswordKey(HCRYPTPROV context, ALG_ID algorithm, const std::string& password) {
    if (!context || password.empty()) return;
    if (!CryptCreateHash(context, CALG_MD5, 0, 0, &hash_)) {
      // Reset so that the destructor does not destroy a handle that was never created.
      hash_ = 0;
      return;
    }
    if (!CryptHashData(hash_, reinterpret_cast<const BYTE*>(password.data()), static_cast<DWORD>(password.size()),
                       0))
      return;
    if (!CryptDeriveKey(context, algorithm, hash_, 0, &key_)) key_ = 0;
  }
  ~PasswordKey() {
    if (key_) CryptDestroyKey(key_);
    if (hash_) CryptDestroyHash(hash_);
  }
  // A copy would destroy the same two handles a second time.
  PasswordKey(const PasswordKey&) = delete;
  PasswordKey& operator=(const PasswordKey&) = delete;
  HCRYPTKEY get() const { return key_; }

 private:
  HCRYPTHASH hash_ = 0;
  HCRYPTKEY key_ = 0;
};
}  // namespace

// RC4 XORs the data with a key stream, so both directions share one routine and the flag merely
// picks the API call.
std::string DigestService::Rc4Encrypt(std::string_view data, const std::string& password) const {
  return Rc4Transform(static_cast<HCRYPTPROV>(context_), data, password, true);
}

std::string DigestService::Rc4Decrypt(std::string_view data, const std::string& password) const {
  return Rc4Transform(static_cast<HCRYPTPROV>(context_), data, password, false);
}

// Each piece but the last must be a whole number of 8-byte blocks, which 1000 is. 2500 bytes go as
// 1000, 1000 and 500; the final call pads 500 to 504, for 2504 in all. 2000 bytes end with a full
// piece that grows to 1008, exactly the size of work.
std::string DigestService::Rc2Encrypt(std::string_view data, const std::string& password) const {
  if (!context_ || data.empty() || password.empty()) return {};
  PasswordKey key(static_cast<HCRYPTPROV>(context_), CALG_RC2, password);
  if (!key.get()) return {};
  std::string result;
  result.reserve((data.size() / kRc2Block + 1) * kRc2Block);
  BYTE work[kRc2WorkBuffer];
  for (size_t offset = 0; offset < data.size(); offset += kCipherPiece) {
    const size_t piece = std::min(kCipherPiece, data.size() - offset);
    // True for exactly one piece, the one that reaches the end, even when the size is a multiple
    // of 1000.
    const BOOL final = offset + piece >= data.size();
    std::copy_n(data.data() + offset, piece, reinterpret_cast<char*>(work));
    DWORD length = static_cast<DWORD>(piece);
    // The key object carries the chaining state from call to call, so the pieces must go through
    // the same key in order. length goes in as the plain size and comes back as the encrypted
    // size.
    if (!CryptEncrypt(key.get(), 0, final, 0, work, &length, sizeof(work))) return {};
    result.append(reinterpret_cast<const char*>(work), length);
  }
  return result;
}

// Mirrors Rc2Encrypt with the same piece size: 2504 bytes go as 1000, 1000 and 504, and the final
// call shortens 504 to 500. Any failed call discards what was already decrypted, so callers get
// the whole text or nothing.
std::string DigestService::Rc2Decrypt(std::string_view data, const std::string& password) const {
  if (!context_ || data.empty() || password.empty()) return {};
  PasswordKey key(static_cast<HCRYPTPROV>(context_), CALG_RC2, password);
  if (!key.get()) return {};
  std::string result;
  result.reserve(data.size());
  BYTE work[kRc2WorkBuffer];
  for (size_t offset = 0; offset < data.size(); offset += kCipherPiece) {
    const size_t piece = std::min(kCipherPiece, data.size() - offset);
    const BOOL final = offset + piece >= data.size();
    std::copy_n(data.data() + offset, piece, reinterpret_cast<char*>(work));
    DWORD length = static_cast<DWORD>(piece);
    // The final call checks and strips the padding; a wrong password
    // usually fails right there (NTE_BAD_DATA).
    if (!CryptDecrypt(key.get(), 0, final, 0, work, &length)) return {};
    // length is now the size after decryption, which is smaller than piece once the padding is
    // gone.
    result.append(reinterpret_cast<const char*>(work), length);
  }
  return result;
}

static std::string Rc4Transform(HCRYPTPROV context, std::string_view data, const std::string& password,
                                bool encrypt) {
  if (!context || data.empty() || password.empty()) return {};
  PasswordKey key(context, CALG_RC4, password);
  if (!key.get()) return {};
  // The view is read-only and CryptoAPI works in place, so the transformation runs on a private
  // copy.
  std::string copy(data);
  BYTE* bytes = reinterpret_cast<BYTE*>(copy.data());
  for (size_t offset = 0; offset < copy.size(); offset += kCipherPiece) {
    const size_t piece = std::min(kCipherPiece, copy.size() - offset);
    const BOOL final = offset + piece >= copy.size();
    DWORD length = static_cast<DWORD>(piece);
    const BOOL ok = encrypt ? CryptEncrypt(key.get(), 0, final, 0, bytes + offset, &length, static_cast<DWORD>(piece))
                            : CryptDecrypt(key.get(), 0, final, 0, bytes + offset, &length);
    // A stream cipher keeps the length; a different count would leave the following pieces
    // misplaced, so it counts as a failure.
    if (!ok || length != piece) return {};
  }
  return copy;
}

}  // namespace zir
