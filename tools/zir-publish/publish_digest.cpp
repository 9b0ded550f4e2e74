#include "publish_digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace zir::publish {

// Large enough that a 1 GiB package is hashed at disk speed.
constexpr size_t kReadChunk = 1 << 20;

static std::string Hex(const unsigned char* bytes, unsigned size);
static std::string DigestHexOfFile(const std::string& path, const EVP_MD* algorithm);

static std::string Hex(const unsigned char* bytes, unsigned size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

static std::string DigestHexOfFile(const std::string& path, const EVP_MD* algorithm) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return std::string();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), algorithm, nullptr) != 1) return std::string();
  std::vector<char> buffer(kReadChunk);
  size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0)
    EVP_DigestUpdate(ctx.get(), buffer.data(), got);
  if (std::ferror(file.get())) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return Hex(digest, size);
}

std::string Md5HexOfFile(const std::string& path) { return DigestHexOfFile(path, EVP_md5()); }

std::string Sha256HexOfFile(const std::string& path) { return DigestHexOfFile(path, EVP_sha256()); }

std::string Md5HexOfBytes(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return Hex(digest, size);
}

}  // namespace zir::publish
