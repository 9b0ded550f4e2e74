// ECDSA P-256 / SHA-256 verification and SHA-256 digests over CNG.
#include "signature.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "digest_service.h"
#include "handles.h"

namespace zir {

// CNG's answer for a well-formed signature that does not check out.
constexpr NTSTATUS kStatusInvalidSignature = static_cast<NTSTATUS>(0xC000A000);
// Stored little-endian, so the first four bytes of a key blob are 45 43 53 31, the letters E, C,
// S, 1 in that order.
constexpr ULONG kEcdsaPublicP256Magic = 0x31534345;  // "ECS1"
// Bytes in each of X and Y: the 8-byte header plus 2 * 32 gives the 72 bytes that CheckPublicBlob
// demands.
constexpr ULONG kP256CoordinateSize = 32;

namespace {

// The CNG entry points this unit calls, bound from System32's bcrypt.dll.
struct CngApi {
  // decltype takes signature and calling convention from the SDK's declarations without evaluating
  // the name, so these members create no link-time import of bcrypt.dll.
  decltype(&BCryptOpenAlgorithmProvider) openAlgorithm = nullptr;
  decltype(&BCryptCloseAlgorithmProvider) closeAlgorithm = nullptr;
  decltype(&BCryptCreateHash) createHash = nullptr;
  decltype(&BCryptHashData) hashData = nullptr;
  decltype(&BCryptFinishHash) finishHash = nullptr;
  decltype(&BCryptDestroyHash) destroyHash = nullptr;
  decltype(&BCryptImportKeyPair) importKeyPair = nullptr;
  decltype(&BCryptDestroyKey) destroyKey = nullptr;
  decltype(&BCryptVerifySignature) verifySignature = nullptr;
  HMODULE module = nullptr;
  std::string failure;  // empty when every entry point was found
};

// Owner of one CNG handle; `Close` is the call that releases its kind.
template <typename H, void (*Close)(const CngApi&, H)>
class CngHandle {
 public:
  // Only a reference to the table is kept, so the table must outlive the handle; the one from
  // Cng() is a static and does.
  explicit CngHandle(const CngApi& api) : api_(api) {}
  ~CngHandle() {
    // A handle that was never opened is still null and is skipped, so an early return releases
    // just what had been obtained.
    if (handle_) Close(api_, handle_);
  }
  CngHandle(const CngHandle&) = delete;
  CngHandle& operator=(const CngHandle&) = delete;
  H get() const { return handle_; }
  // Out-parameter for the CNG call that creates the handle. It does not release a handle already
  // held, so use it for one successful open per object.
  H* put() { return &handle_; }

 private:
  const CngApi& api_;
  H handle_ = nullptr;
};

// The status is dropped here and in the two functions below: they run from a destructor, which has
// no way to report it.
void CloseAlgorithm(const CngApi& api, BCRYPT_ALG_HANDLE h) { api.closeAlgorithm(h, 0); }
void DestroyHash(const CngApi& api, BCRYPT_HASH_HANDLE h) { api.destroyHash(h); }
void DestroyKey(const CngApi& api, BCRYPT_KEY_HANDLE h) { api.destroyKey(h); }
using AlgorithmHandle = CngHandle<BCRYPT_ALG_HANDLE, CloseAlgorithm>;
using HashHandle = CngHandle<BCRYPT_HASH_HANDLE, DestroyHash>;
using KeyHandle = CngHandle<BCRYPT_KEY_HANDLE, DestroyKey>;

}  // namespace

static const CngApi& Cng();
static std::string StatusText(const char* call, NTSTATUS status);
static SignatureResult Result(SignatureCheck check, std::string reason);
static std::string Sha256Of(const CngApi& api, const std::string* path, std::string_view bytes, std::string* why);
static std::string CheckPublicBlob(std::string_view blob);

static const CngApi& Cng() {
  // Built once by the first caller, while other threads arriving at the same time wait; afterwards
  // it is only read, so no lock is needed. A failed load is kept as well and is not tried again in
  // this process.
  static const CngApi api = [] {
    CngApi a;
    // LOAD_LIBRARY_SEARCH_SYSTEM32 needs KB2533623 on Windows 7; without it
    // the flag is refused, and the full System32 path does the same job.
    a.module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!a.module) {
      wchar_t system[MAX_PATH];
      UINT length = GetSystemDirectoryW(system, MAX_PATH);
      // The 12 covers the 11 characters of "\bcrypt.dll" and the terminator. A length of 0 means
      // the call failed, and one beyond the buffer means the path was not written, so both are
      // turned away.
      if (length > 0 && length < MAX_PATH - 12) {
        std::wstring path = std::wstring(system, length) + L"\\bcrypt.dll";
        a.module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      }
    }
    // Returning here leaves every entry point null, which is why callers must look at `failure`
    // before they call through the table.
    if (!a.module) {
      a.failure = "bcrypt.dll not loaded from System32 (error " + std::to_string(GetLastError()) + ")";
      return a;
    }
    // `slot` is taken by reference so that the cast can use the member's own pointer type and one
    // lambda serves all nine entry points.
    auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
          reinterpret_cast<void*>(GetProcAddress(a.module, name)));
      // Only the first missing name is kept; later ones do not overwrite it.
      if (!slot && a.failure.empty()) a.failure = std::string("bcrypt.dll lacks ") + name;
    };
    bind(a.openAlgorithm, "BCryptOpenAlgorithmProvider");
    bind(a.closeAlgorithm, "BCryptCloseAlgorithmProvider");
    bind(a.createHash, "BCryptCreateHash");
    bind(a.hashData, "BCryptHashData");
    bind(a.finishHash, "BCryptFinishHash");
    bind(a.destroyHash, "BCryptDestroyHash");
    bind(a.importKeyPair, "BCryptImportKeyPair");
    bind(a.destroyKey, "BCryptDestroyKey");
    bind(a.verifySignature, "BCryptVerifySignature");
    return a;  // the module stays loaded for the life of the process
  }();
  return api;
}

static std::string StatusText(const char* call, NTSTATUS status) {
  char hex[16];
  // "0x" and eight digits take 10 characters plus the terminator, which fits the 16. Status
  // 0xC000A000 comes out in exactly that form.
  wsprintfA(hex, "0x%08lX", static_cast<unsigned long>(status));
  return std::string(call) + " failed with status " + hex;
}

static SignatureResult Result(SignatureCheck check, std::string reason) {
  SignatureResult r;
  r.check = check;
  r.reason = std::move(reason);
  return r;
}

// Hashes the file at `path` piece by piece, or `bytes` in one call when no
// path is given; the raw 32 digest bytes, empty with `why` set on failure.
static std::string Sha256Of(const CngApi& api, const std::string* path, std::string_view bytes, std::string* why) {
  // Declared before the hash so that it is destroyed after it: the hash object goes first, then
  // the provider it was made from.
  AlgorithmHandle algorithm(api);
  NTSTATUS status = api.openAlgorithm(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    *why = StatusText("BCryptOpenAlgorithmProvider(SHA256)", status);
    return {};
  }
  // No object buffer: CNG allocates it (Windows 7 and later).
  HashHandle hash(api);
  status = api.createHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    *why = StatusText("BCryptCreateHash", status);
    return {};
  }
  // CNG declares its input buffer non-const, hence the cast. On failure `why` is already set, so
  // the callers below just return empty.
  auto add = [&](const void* data, size_t size) {
    NTSTATUS added =
        api.hashData(hash.get(), static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size), 0);
    if (!BCRYPT_SUCCESS(added)) *why = StatusText("BCryptHashData", added);
    return BCRYPT_SUCCESS(added);
  };
  if (path) {
    // Readers may share the file (the engine may be checking it too), writers may not.
    UniqueHandle file(CreateFileA(path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) {
      *why = "cannot open " + *path + " (error " + std::to_string(GetLastError()) + ")";
      return {};
    }
    // One buffer is refilled for each read. A file of 600 KiB arrives as 256, 256 and 88 KiB, and
    // the read that then gives 0 bytes ends the loop; an empty file ends it at once and still gets
    // a digest.
    std::vector<BYTE> piece(kDigestFileChunk);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file.get(), piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr)) {
        *why = "cannot read " + *path + " (error " + std::to_string(GetLastError()) + ")";
        return {};
      }
      if (got == 0) break;  // end of file
      if (!add(piece.data(), got)) return {};
    }
  } else if (!add(bytes.data(), bytes.size())) {
    return {};
  }
  // Sized before the call because CNG writes straight into it and expects the algorithm's exact
  // digest length, 32 bytes.
  std::string digest(kSha256Size, '\0');
  status = api.finishHash(hash.get(), reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) {
    *why = StatusText("BCryptFinishHash", status);
    return {};
  }
  return digest;
}

// Empty when `blob` has the shape of a P-256 public key blob; else why not.
// Whether the point lies on the curve is CNG's to judge on import (Wine 8
// does not check it; then no signature verifies against it).
static std::string CheckPublicBlob(std::string_view blob) {
  // The size is tested first so that copying the header below cannot read past the end. A raw
  // 65-byte point stops here with "65 bytes, not 72".
  if (blob.size() != kEcdsaP256PublicBlobSize)
    return "the public key blob is " + std::to_string(blob.size()) + " bytes, not " +
           std::to_string(kEcdsaP256PublicBlobSize);
  BCRYPT_ECCKEY_BLOB header;
  // Copied rather than cast, since a string_view promises no alignment for the header's integers.
  memcpy(&header, blob.data(), sizeof header);
  if (header.dwMagic != kEcdsaPublicP256Magic || header.cbKey != kP256CoordinateSize)
    return "the public key blob is not a P-256 public key";
  return {};
}

SignatureResult VerifyEcdsaP256Sha256(std::string_view publicBlob, std::string_view bytes,
                                      std::string_view signature) {
  // The order of these tests decides the answer: with neither key nor signature the result is
  // kNoKeyCarried, not kMissingSignature. A wrong signature length counts as kBadSignature, while
  // a malformed key is kError, because then nothing was learned about the signature.
  if (publicBlob.empty()) return Result(SignatureCheck::kNoKeyCarried, "no publisher key is carried");
  if (signature.empty()) return Result(SignatureCheck::kMissingSignature, "no signature");
  if (signature.size() != kEcdsaP256SignatureSize)
    return Result(SignatureCheck::kBadSignature, "the signature is " + std::to_string(signature.size()) +
                                                     " bytes, not " + std::to_string(kEcdsaP256SignatureSize));
  std::string why = CheckPublicBlob(publicBlob);
  if (!why.empty()) return Result(SignatureCheck::kError, why);
  const CngApi& api = Cng();
  if (!api.failure.empty()) return Result(SignatureCheck::kError, api.failure);

  std::string digest = Sha256Of(api, nullptr, bytes, &why);
  // A successful digest has 32 bytes even for an empty list, so an empty string can only mean
  // failure, with `why` filled in.
  if (digest.empty()) return Result(SignatureCheck::kError, why);
  AlgorithmHandle algorithm(api);
  NTSTATUS status = api.openAlgorithm(algorithm.put(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status))
    return Result(SignatureCheck::kError, StatusText("BCryptOpenAlgorithmProvider(ECDSA_P256)", status));
  std::string blob(publicBlob);  // the calls take non-const buffers
  // Declared after `algorithm`, so the key is destroyed before its provider is closed.
  KeyHandle key(api);
  status = api.importKeyPair(algorithm.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, key.put(),
                             reinterpret_cast<PUCHAR>(blob.data()), static_cast<ULONG>(blob.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return Result(SignatureCheck::kError, StatusText("BCryptImportKeyPair", status));
  std::string sig(signature);
  // CNG gets the digest, not the list itself. The padding argument is null because ECDSA has no
  // padding scheme.
  status = api.verifySignature(key.get(), nullptr, reinterpret_cast<PUCHAR>(digest.data()),
                               static_cast<ULONG>(digest.size()), reinterpret_cast<PUCHAR>(sig.data()),
                               static_cast<ULONG>(sig.size()), 0);
  if (BCRYPT_SUCCESS(status)) return Result(SignatureCheck::kOk, {});
  // Only this status says that the signature itself was judged and rejected. Any other failure
  // falls through to kError, so the log can tell a mismatch from a check that did not run.
  if (status == kStatusInvalidSignature)
    return Result(SignatureCheck::kBadSignature, "the signature does not match the publisher key");
  return Result(SignatureCheck::kError, StatusText("BCryptVerifySignature", status));
}

std::string Sha256OfFile(const std::string& path) {
  const CngApi& api = Cng();
  if (path.empty() || !api.failure.empty()) return {};
  std::string why;
  // The reason in `why` is dropped here. A failure yields no bytes, which UpperHex turns into
  // empty text; a digest of 32 bytes becomes 64 digits.
  return UpperHex(Sha256Of(api, &path, {}, &why));
}

std::string Sha256OfBytes(std::string_view bytes) {
  const CngApi& api = Cng();
  // This test belongs to this function alone: VerifyEcdsaP256Sha256 calls Sha256Of directly, so an
  // empty list is hashed there.
  if (bytes.empty() || !api.failure.empty()) return {};
  std::string why;
  return UpperHex(Sha256Of(api, nullptr, bytes, &why));
}

// Members are destroyed in reverse order, so both hashes go before the algorithms they came from.
// Keep the algorithms declared first.
struct RunningDigests::State {
  explicit State(const CngApi& api) : md5Algorithm(api), sha256Algorithm(api), md5(api), sha256(api) {}
  AlgorithmHandle md5Algorithm, sha256Algorithm;
  HashHandle md5, sha256;
};

RunningDigests::RunningDigests() : state_(nullptr) {
  const CngApi& api = Cng();
  // state_ stays null on this path. Add and Finish test failure_ before they touch state_, and
  // deleting a null pointer does nothing.
  if (!api.failure.empty()) {
    failure_ = api.failure;
    return;
  }
  state_ = new State(api);
  // Each step runs only if the one before succeeded, so `status` ends as that of the first
  // failure. Whatever was opened by then is released with the State.
  NTSTATUS status = api.openAlgorithm(state_->md5Algorithm.put(), BCRYPT_MD5_ALGORITHM, nullptr, 0);
  if (BCRYPT_SUCCESS(status))
    status = api.openAlgorithm(state_->sha256Algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (BCRYPT_SUCCESS(status))
    status = api.createHash(state_->md5Algorithm.get(), state_->md5.put(), nullptr, 0, nullptr, 0, 0);
  if (BCRYPT_SUCCESS(status))
    status = api.createHash(state_->sha256Algorithm.get(), state_->sha256.put(), nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) failure_ = StatusText("preparing MD5 and SHA-256", status);
}

RunningDigests::~RunningDigests() { delete state_; }

bool RunningDigests::Add(const void* bytes, size_t count) {
  // A failure is final: no later bytes are taken, since a digest with a gap in its input would
  // describe some other file.
  if (!failure_.empty()) return false;
  const CngApi& api = Cng();
  auto* data = static_cast<PUCHAR>(const_cast<void*>(bytes));
  NTSTATUS status = api.hashData(state_->md5.get(), data, static_cast<ULONG>(count), 0);
  // If this second call fails, MD5 already holds bytes that SHA-256 lacks; recording failure_
  // keeps Finish from giving out the mismatched pair.
  if (BCRYPT_SUCCESS(status)) status = api.hashData(state_->sha256.get(), data, static_cast<ULONG>(count), 0);
  if (!BCRYPT_SUCCESS(status)) {
    failure_ = StatusText("BCryptHashData", status);
    return false;
  }
  size_ += count;
  return true;
}

FileDigests RunningDigests::Finish() {
  FileDigests digests;
  // Filled in before any failure test, so a failed result still tells how many bytes both hashes
  // took.
  digests.size = size_;
  std::string md5Bytes(kMd5Size, '\0'), sha256Bytes(kSha256Size, '\0');
  if (failure_.empty()) {
    const CngApi& api = Cng();
    NTSTATUS status = api.finishHash(state_->md5.get(), reinterpret_cast<PUCHAR>(md5Bytes.data()), kMd5Size, 0);
    if (BCRYPT_SUCCESS(status))
      status = api.finishHash(state_->sha256.get(), reinterpret_cast<PUCHAR>(sha256Bytes.data()), kSha256Size, 0);
    if (!BCRYPT_SUCCESS(status)) failure_ = StatusText("BCryptFinishHash", status);
  }
  if (!failure_.empty()) {
    digests.failure = failure_;
    return digests;
  }
  // A finished CNG hash takes no more data. Setting failure_ makes a later Add return false and a
  // second Finish report this text instead of calling CNG again.
  failure_ = "digests already finished";
  digests.md5 = UpperHex(md5Bytes);
  digests.sha256 = UpperHex(sha256Bytes);
  return digests;
}

FileDigests DigestsOfOpenFile(void* file) {
  // One pass, two hashes: the file is read once, whatever its size.
  RunningDigests running;
  LARGE_INTEGER start{};
  // Rewinds the caller's handle, wherever it stood, and the reads below move it on to the end. The
  // caller must seek again before reading, and nothing else may use the handle's position
  // meanwhile.
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    FileDigests digests;
    digests.failure = "cannot seek the file (error " + std::to_string(GetLastError()) + ")";
    return digests;
  }
  std::vector<BYTE> piece(kDigestFileChunk);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr)) {
      // A fresh result instead of Finish, so that digests of only the part read so far never come
      // out as the file's.
      FileDigests digests;
      digests.failure = "cannot read the file (error " + std::to_string(GetLastError()) + ")";
      return digests;
    }
    if (got == 0) break;  // end of file
    if (!running.Add(piece.data(), got)) break;  // Finish names the failure
  }
  return running.Finish();
}

const char* SignatureCheckName(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::kOk: return "ok";
    case SignatureCheck::kNoKeyCarried: return "no key carried";
    case SignatureCheck::kMissingSignature: return "missing signature";
    case SignatureCheck::kBadSignature: return "bad signature";
    case SignatureCheck::kError: return "error";
  }
  // Reached only by a value outside the enumeration. With no default case above, a compiler can
  // warn when a new enumerator is left out.
  return "?";
}

}  // namespace zir
