/*
 * Computes digests with OpenSSL's EVP interface and gives them as hexadecimal text. Files pass
 * through DigestFile in chunks, so memory use does not grow with their size, while bytes already
 * in memory are hashed in one call. StreamDigest keeps a context open between calls for data that
 * arrives in pieces. Failures to set up, read or finish a file's digest come back as empty text or
 * false.
 */
#include "publish_digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace zir::publish {

// Large enough that a 1 GiB package is hashed at disk speed.
constexpr size_t kReadChunk = 1 << 20;

using DigestContext = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

static std::string Hex(const unsigned char* bytes, unsigned size);
static DigestContext NewContext(const EVP_MD* algorithm);
static std::string FinalHex(EVP_MD_CTX* ctx);
static bool DigestFile(const std::string& path, EVP_MD_CTX* first, EVP_MD_CTX* second,
                       std::atomic<uint64_t>* progressBytes);
static std::string DigestHexOfFile(const std::string& path, const EVP_MD* algorithm);
static std::string DigestHexOfBytes(std::string_view bytes, const EVP_MD* algorithm);

// High half first, always two digits per byte: 0x0A becomes "0a".
static std::string Hex(const unsigned char* bytes, unsigned size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// The result is null when the context cannot be allocated or initialised, so callers test one
// thing.
static DigestContext NewContext(const EVP_MD* algorithm) {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx && EVP_DigestInit_ex(ctx.get(), algorithm, nullptr) != 1) ctx.reset();
  return ctx;
}

// Ends the digest: the context takes no more data unless it is initialised again.
static std::string FinalHex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &size) != 1) return std::string();
  return Hex(digest, size);
}

// Feeds the whole file to one or two digests.
static bool DigestFile(const std::string& path, EVP_MD_CTX* first, EVP_MD_CTX* second,
                       std::atomic<uint64_t>* progressBytes) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return false;
  std::vector<char> buffer(kReadChunk);
  size_t got;
  // `fread` returns 0 both at the end of the file and on an error. The `ferror` test after the
  // loop separates them, so a partly read file never passes for a whole one.
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    EVP_DigestUpdate(first, buffer.data(), got);
    if (second) EVP_DigestUpdate(second, buffer.data(), got);
    if (progressBytes) *progressBytes += got;
  }
  return !std::ferror(file.get());
}

static std::string DigestHexOfFile(const std::string& path, const EVP_MD* algorithm) {
  DigestContext ctx = NewContext(algorithm);
  if (!ctx || !DigestFile(path, ctx.get(), nullptr, nullptr)) return std::string();
  return FinalHex(ctx.get());
}

static std::string DigestHexOfBytes(std::string_view bytes, const EVP_MD* algorithm) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, algorithm, nullptr);
  return Hex(digest, size);
}

std::string Md5HexOfFile(const std::string& path) { return DigestHexOfFile(path, EVP_md5()); }

std::string Sha256HexOfFile(const std::string& path) { return DigestHexOfFile(path, EVP_sha256()); }

std::string Md5HexOfBytes(std::string_view bytes) { return DigestHexOfBytes(bytes, EVP_md5()); }

std::string Sha256HexOfBytes(std::string_view bytes) { return DigestHexOfBytes(bytes, EVP_sha256()); }

bool DigestsOfFile(const std::string& path, std::string* md5, std::string* sha256,
                   std::atomic<uint64_t>* progressBytes) {
  // Both contexts are fed from the same buffer, so the two digests describe the same bytes even if
  // the file changes between reads.
  DigestContext m = NewContext(EVP_md5()), s = NewContext(EVP_sha256());
  if (!m || !s || !DigestFile(path, m.get(), s.get(), progressBytes)) return false;
  *md5 = FinalHex(m.get());
  *sha256 = FinalHex(s.get());
  return !md5->empty() && !sha256->empty();
}

// Defined here so that the header needs no OpenSSL types. The deleter is a function pointer, so
// even an empty context has to name it.
struct StreamDigest::State {
  DigestContext ctx{nullptr, EVP_MD_CTX_free};
};

StreamDigest::StreamDigest(Kind kind) : state_(std::make_unique<State>()) {
  state_->ctx = NewContext(kind == Kind::kMd5 ? EVP_md5() : EVP_sha256());
}

// Defaulted here, where State is complete, because `unique_ptr` must see the whole type to delete
// it.
StreamDigest::~StreamDigest() = default;

// Without a context the data is ignored, and FinalHex then returns empty text.
void StreamDigest::Update(const void* bytes, size_t size) {
  if (state_->ctx) EVP_DigestUpdate(state_->ctx.get(), bytes, size);
}

// The qualified name is needed because the member hides the free function of the same name.
std::string StreamDigest::FinalHex() { return state_->ctx ? zir::publish::FinalHex(state_->ctx.get()) : std::string(); }

}  // namespace zir::publish
