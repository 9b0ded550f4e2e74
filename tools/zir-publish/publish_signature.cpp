/*
 * Loads, makes and uses P-256 keys through OpenSSL, and turns ECDSA signatures between OpenSSL's
 * DER form and the fixed 64 bytes of r and s. Both loaders read a file, let OpenSSL parse it and
 * end in CheckedP256, so a key they hand out is on the one accepted curve. Sign and
 * VerifySignature mirror each other around the DER conversion, and SignFile wraps Sign for a file
 * on disk. PublicPoint is the common form of a key for fingerprints and for the search in a
 * program image. OpenSSL's error queue is shared state: the helpers drain it so that one failure
 * does not colour the message of the next.
 */
#include "publish_signature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "publish_digest.h"
#include "publish_files.h"

namespace zir::publish {

constexpr size_t kCoordinateSize = 32;
// One format byte and two coordinates: 1 + 2 * 32 = 65 bytes.
constexpr size_t kRawPointSize = 1 + 2 * kCoordinateSize;
constexpr char kCurveName[] = "prime256v1";
// The head of the key blob the installer's build embeds (BCRYPT_ECCPUBLIC_BLOB:
// magic "ECS1", then the key size 32 as a little-endian 32-bit number).
constexpr char kCarriedKeyHead[] = {'E', 'C', 'S', '1', 32, 0, 0, 0};
constexpr int kPromptMaxPassphrase = 1024;

// Sole owner of one OpenSSL key, which may hold a private key or just a public one; Sign needs the
// private half. Copying is deleted because two owners would free the same key twice.
class SigningKey {
 public:
  explicit SigningKey(EVP_PKEY* key) : key_(key) {}
  // EVP_PKEY_free accepts null, so an object built around a failed key generation can still be
  // destroyed.
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  EVP_PKEY* get() const { return key_; }

 private:
  EVP_PKEY* key_;
};

// Defined here because the header only forward-declares SigningKey: callers can hold and drop a
// SigningKeyPtr without seeing the full type.
void SigningKeyDeleter::operator()(SigningKey* key) const { delete key; }

namespace {
// Turns a C free function into a unique_ptr deleter at compile time, with nothing stored per
// pointer. Free must return void, which is why Bio uses BIO_free_all and not BIO_free, which
// returns int.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using MdContext = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
}  // namespace

static std::string ReadAll(const std::string& path, bool* ok);
static std::string OpenSslError(const std::string& what);
static SigningKeyPtr CheckedP256(EVP_PKEY* key, const std::string& path, std::string* error);
static EVP_PKEY* KeyFromRawPoint(std::string_view point);
static int PassphraseCallback(char* buffer, int size, int writing, void* data);

namespace {
// What the PEM reader's passphrase callback needs: the passphrase given,
// whether a terminal may be asked, and whether the key asked at all.
struct PassphraseSource {
  // An empty string means no passphrase was given, and leads on to the terminal prompt.
  std::string given;
  std::string keyPath;
  bool asked = false;
  bool noTerminal = false;
};
}  // namespace

// Called by OpenSSL only when the PEM key is encrypted. The result is the passphrase length, or -1
// to give up; the given passphrase is copied without a terminating zero, since the length alone
// counts.
static int PassphraseCallback(char* buffer, int size, int, void* data) {
  PassphraseSource* source = static_cast<PassphraseSource*>(data);
  // Set before any exit, so LoadSigningKey can tell a key that would not open from a file that
  // holds no key.
  source->asked = true;
  if (!source->given.empty()) {
    // A passphrase longer than OpenSSL's buffer is refused and not cut, as a cut one would only
    // fail later as a wrong passphrase.
    if (source->given.size() > static_cast<size_t>(size)) return -1;
    std::memcpy(buffer, source->given.data(), source->given.size());
    return static_cast<int>(source->given.size());
  }
  if (!isatty(STDIN_FILENO)) {
    source->noTerminal = true;
    return -1;
  }
  const std::string prompt = "passphrase of " + source->keyPath + ": ";
  // The final 0 asks once, without a second entry to confirm, which is enough for opening an
  // existing key.
  if (EVP_read_pw_string(buffer, std::min(size, kPromptMaxPassphrase), prompt.c_str(), 0) != 0) return -1;
  return static_cast<int>(std::strlen(buffer));
}

// A named file wins over the environment, and a file with an empty first line is an error and not
// a fall back to it. A variable that is set but empty counts the same as one that is not set: the
// result is true with an empty passphrase.
bool ReadPassphrase(const std::string& passFile, std::string* passphrase, std::string* error) {
  passphrase->clear();
  if (!passFile.empty()) {
    std::string text;
    // Cuts at the first CR or LF, so "abc\r\n" gives "abc"; without a line end, find_first_of
    // returns npos and substr keeps the whole text.
    if (!ReadWholeFile(passFile, &text, error)) return false;
    *passphrase = text.substr(0, text.find_first_of("\r\n"));
    if (passphrase->empty()) {
      *error = "the passphrase file " + passFile + " is empty";
      return false;
    }
    return true;
  }
  if (const char* env = std::getenv(kPassphraseVariable)) *passphrase = env;
  return true;
}

// Opens in binary mode because the file may be a raw point, whose bytes must arrive unchanged. The
// flag reports whether the file could be opened.
static std::string ReadAll(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

static std::string OpenSslError(const std::string& what) {
  // Takes the oldest queued error, usually the one nearest the cause, before the rest is cleared.
  // With an empty queue the plain message is returned.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (!code) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + " (" + text + ")";
}

// Only P-256 keys: the installer imports nothing else.
static SigningKeyPtr CheckedP256(EVP_PKEY* key, const std::string& path, std::string* error) {
  // Takes ownership before the first check, so the key is freed when it is refused. The caller
  // must not pass null; both loaders test for it first.
  SigningKeyPtr owned(new SigningKey(key));
  char group[64] = {0};
  size_t length = 0;
  // The order matters: the group name is asked for only once the key is known to be an EC key.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1 ||
      std::string(group) != kCurveName) {
    *error = path + " is not an EC key of the curve P-256 (prime256v1)";
    return nullptr;
  }
  return owned;
}

// Builds a public key from the bytes 04, X, Y. The caller owns the result; null means OpenSSL
// failed or did not accept the bytes as a point of the curve.
static EVP_PKEY* KeyFromRawPoint(std::string_view point) {
  ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return nullptr;
  // The builder refers to the pushed data until this call, so the point must stay alive up to
  // here.
  Params params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return key;
}

SigningKeyPtr LoadSigningKey(const std::string& path, std::string* error, const std::string& passFile) {
  std::string text;
  if (!ReadWholeFile(path, &text, error)) {
    *error = "signing key not readable: " + *error;
    return nullptr;
  }
  PassphraseSource source;
  source.keyPath = path;
  if (!ReadPassphrase(passFile, &source.given, error)) return nullptr;
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // The callback gets the address of source, and what it records there decides which message is
  // given below.
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, PassphraseCallback, &source) : nullptr;
  // Must come before the general failure: here the key is not wrong, there was just no way to ask
  // for its passphrase, so the message says how to give one.
  if (!key && source.noTerminal) {
    ERR_clear_error();
    *error = path + " is encrypted: give its passphrase with --pass-file FILE or the environment variable " +
             kPassphraseVariable + " (there is no terminal to ask on)";
    return nullptr;
  }
  if (!key) {
    *error = OpenSslError(path + (source.asked ? ": the passphrase does not open it" : " holds no PEM private key"));
    return nullptr;
  }
  return CheckedP256(key, path, error);
}

SigningKeyPtr LoadVerifyingKey(const std::string& path, std::string* error) {
  bool ok = false;
  const std::string text = ReadAll(path, &ok);
  if (!ok) {
    *error = "public key not readable: " + path;
    return nullptr;
  }
  EVP_PKEY* key = nullptr;
  // Both size and first byte must match; PEM is text and does not begin with the byte 04. Anything
  // else goes to the PEM readers.
  if (text.size() == kRawPointSize && text[0] == '\x04') {
    key = KeyFromRawPoint(text);
  } else {
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    // The first reader has consumed the buffer, so it is rewound before the same text is tried as
    // a private key. The first attempt's errors are dropped so that a final message describes the
    // last attempt.
    if (!key && bio && BIO_reset(bio.get()) == 1) {
      ERR_clear_error();
      key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    }
  }
  if (!key) {
    *error = OpenSslError(path + " is neither a PEM key nor the raw 65-byte point of one");
    return nullptr;
  }
  return CheckedP256(key, path, error);
}

// Signs the SHA-256 of the bytes and returns r and s as 32 big-endian bytes each. The first
// EVP_DigestSign call has a null output and only asks for the largest possible size.
std::string Sign(const SigningKey& key, std::string_view bytes, std::string* error) {
  MdContext context(EVP_MD_CTX_new());
  size_t derSize = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &derSize, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    *error = OpenSslError("cannot sign");
    return {};
  }
  std::string der(derSize, '\0');
  // This call sets derSize to the true length, which can be shorter than the buffer, so the parser
  // below is given derSize and not der.size().
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &derSize,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    *error = OpenSslError("cannot sign");
    return {};
  }
  // OpenSSL gives DER; the installer takes r and s side by side.
  const unsigned char* in = reinterpret_cast<const unsigned char*>(der.data());
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(derSize)));
  if (!sig) {
    *error = OpenSslError("cannot read the signature OpenSSL made");
    return {};
  }
  std::string raw(kSignatureSize, '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(raw.data());
  // DER drops leading zero bytes, so r and s vary in length; the padded write restores them. An r
  // of 31 significant bytes comes out as one 00 byte and those 31, which keeps s at offset 32. A
  // number that does not fit gives -1.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, kCoordinateSize) != static_cast<int>(kCoordinateSize) ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + kCoordinateSize, kCoordinateSize) !=
          static_cast<int>(kCoordinateSize)) {
    *error = "the signature does not fit 64 bytes";
    return {};
  }
  return raw;
}

bool SignFile(const SigningKey& key, const std::string& path, std::string* error, const std::string& signaturePath) {
  std::string bytes;
  if (!ReadWholeFile(path, &bytes, error)) return false;
  // Signing comes before the old signature is removed, so a failed read or a failed signing leaves
  // the old one in place.
  const std::string signature = Sign(key, bytes, error);
  if (signature.empty()) return false;
  const std::string target = signaturePath.empty() ? path + kSignatureSuffix : signaturePath;
  std::error_code ec;
  // Clears the way for the new file; the error code is ignored because a signature that was never
  // there is the normal first case.
  std::filesystem::remove(target, ec);
  return WriteNewFile(target, signature, error);
}

std::string PublicPoint(const SigningKey& key) {
  unsigned char point[kRawPointSize];
  size_t length = 0;
  // The buffer holds exactly 65 bytes, so a point in another encoding gives an empty string, which
  // KeyFingerprint passes on.
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
      length != kRawPointSize) {
    ERR_clear_error();
    return {};
  }
  return std::string(reinterpret_cast<const char*>(point), length);
}

std::string KeyFingerprint(const SigningKey& key) {
  const std::string point = PublicPoint(key);
  return point.empty() ? std::string() : Sha256HexOfBytes(point);
}

// Looks for the 8-byte head followed by 64 bytes of X and Y. The head may also turn up by chance,
// so a mismatch is only noted as kOther and the search goes on; one match anywhere gives kSame.
CarriedKey KeyCarriedBy(std::string_view image, const SigningKey& key) {
  const std::string_view head(kCarriedKeyHead, sizeof kCarriedKeyHead);
  const std::string point = PublicPoint(key);
  CarriedKey found = CarriedKey::kNone;
  for (size_t at = image.find(head); at != std::string_view::npos; at = image.find(head, at + 1)) {
    const std::string_view xy = image.substr(at + head.size(), 2 * kCoordinateSize);
    // Fewer than 64 bytes follow this head, and a later one would have fewer still, so the search
    // can stop.
    if (xy.size() < 2 * kCoordinateSize) break;
    // The point's leading 04 is skipped because the blob stores only the coordinates. If the point
    // could not be read, no head can count as kSame.
    if (point.size() == kRawPointSize && xy == std::string_view(point).substr(1)) return CarriedKey::kSame;
    found = CarriedKey::kOther;
  }
  return found;
}

bool GenerateKeyPair(const std::string& privatePath, const std::string& publicPath, const std::string& passphrase,
                     std::string* error) {
  std::error_code ec;
  // Both paths are checked before anything is made, so an existing file of either kind leaves the
  // other path untouched.
  for (const std::string& path : {privatePath, publicPath})
    if (std::filesystem::exists(path, ec)) {
      *error = path + " exists: a key is never overwritten (a channel keeps its key)";
      return false;
    }
  SigningKey key(EVP_EC_gen(kCurveName));
  if (!key.get()) {
    *error = OpenSslError("cannot make a P-256 key");
    return false;
  }
  Bio priv(BIO_new(BIO_s_mem())), pub(BIO_new(BIO_s_mem()));
  // A null cipher makes OpenSSL write the private key unencrypted.
  const EVP_CIPHER* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
  if (!priv || !pub ||
      PEM_write_bio_PrivateKey(priv.get(), key.get(), cipher,
                               reinterpret_cast<const unsigned char*>(passphrase.data()),
                               static_cast<int>(passphrase.size()), nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    *error = OpenSslError("cannot write the key pair");
    return false;
  }
  auto text = [](BIO* bio) {
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied into a string while the BIO is alive.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size));
  };
  if (!WriteNewFile(privatePath, text(priv.get()), error, 0600)) return false;
  if (!WriteNewFile(publicPath, text(pub.get()), error, 0644)) {
    // Half a pair is not left behind: the remaining private key would also make the next attempt
    // stop at the existence check above.
    std::filesystem::remove(privatePath, ec);
    return false;
  }
  return true;
}

// Rebuilds the DER form from the two 32-byte halves, since EVP_DigestVerify takes DER. The length
// is checked first, because the halves are read at fixed offsets.
bool VerifySignature(const SigningKey& key, std::string_view bytes, std::string_view signature, std::string* why) {
  if (signature.size() != kSignatureSize) {
    *why = "the signature is " + std::to_string(signature.size()) + " bytes, not " + std::to_string(kSignatureSize);
    return false;
  }
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(signature.data());
  EcdsaSig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw, kCoordinateSize, nullptr);
  BIGNUM* s = BN_bin2bn(raw + kCoordinateSize, kCoordinateSize, nullptr);
  // On success the signature object owns r and s, so they are freed by hand only in this failure
  // branch; BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    *why = "out of memory";
    return false;
  }
  // Starting from null makes OpenSSL allocate the DER buffer, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int derSize = i2d_ECDSA_SIG(sig.get(), &der);
  MdContext context(EVP_MD_CTX_new());
  const bool valid = derSize > 0 && context &&
                     EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(context.get(), der, static_cast<size_t>(derSize),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  OPENSSL_free(der);
  // A failed check can leave errors in the queue, and OpenSslError would later report the oldest
  // of them as the cause of something else.
  ERR_clear_error();
  if (!valid) *why = "the signature does not match the key";
  return valid;
}

}  // namespace zir::publish
