// DigestService: MD5 / SHA-1 over CryptoAPI, hex and Base64 forms.
#include "digest_service.h"

#include <windows.h>
#include <wincrypt.h>

#include <vector>

#include "handles.h"

namespace zir {

static std::string DigestOfFile(HCRYPTPROV context, ALG_ID algorithm, size_t size, const std::string& path,
                                bool hex);
static std::string DigestOfHandle(HCRYPTPROV context, ALG_ID algorithm, size_t size, HANDLE file, bool hex);
static std::string DigestOfBytes(HCRYPTPROV context, ALG_ID algorithm, size_t size, std::string_view bytes,
                                 bool hex);
static std::string FinishDigest(HCRYPTHASH hash, size_t size, bool hex);
static std::string AcquisitionFailureReport(DWORD error);
static void ReportUtilityError(const std::string& line);

// The error-log file of the utilities; the installer keeps no log, so it
// stays empty and reports are dropped.
static const char* const kUtilityErrorLog = "";

namespace {
// Owner of one hash object.
class HashObject {
 public:
  // A failure is not reported here; it shows as a zero from get(), which callers test before
  // hashing.
  HashObject(HCRYPTPROV context, ALG_ID algorithm) {
    if (!CryptCreateHash(context, algorithm, 0, 0, &hash_)) hash_ = 0;
  }
  ~HashObject() {
    if (hash_) CryptDestroyHash(hash_);
  }
  // Copying would destroy the same hash handle twice.
  HashObject(const HashObject&) = delete;
  HashObject& operator=(const HashObject&) = delete;
  HCRYPTHASH get() const { return hash_; }

 private:
  HCRYPTHASH hash_ = 0;
};
}  // namespace

DigestService::DigestService() {
  HCRYPTPROV context = 0;
  // CRYPT_VERIFYCONTEXT asks for a context without a stored key container, so no user key set has
  // to exist.
  if (CryptAcquireContextA(&context, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    context_ = context;
  } else {
    context_ = 0;
    // GetLastError() is evaluated before the report is built, while the code of the failed call is
    // still current.
    ReportUtilityError(AcquisitionFailureReport(GetLastError()));
  }
}

DigestService::~DigestService() {
  if (context_) CryptReleaseContext(static_cast<HCRYPTPROV>(context_), 0);
}

std::string DigestService::Sha1OfFile(const std::string& path, bool hex) const {
  return DigestOfFile(context_, CALG_SHA1, kSha1Size, path, hex);
}

std::string DigestService::Sha1OfBytes(std::string_view bytes, bool hex) const {
  return DigestOfBytes(context_, CALG_SHA1, kSha1Size, bytes, hex);
}

std::string DigestService::HexOf20(std::string_view bytes) const {
  // substr cuts a longer view to 20 bytes and clamps to the end of a shorter one, so 5 bytes give
  // 10 digits.
  return UpperHex(bytes.substr(0, kSha1Size));
}

std::string DigestService::Md5OfFile(const std::string& path, bool hex) const {
  return DigestOfFile(context_, CALG_MD5, kMd5Size, path, hex);
}

std::string DigestService::Md5OfOpenFile(void* file, bool hex) const {
  return DigestOfHandle(context_, CALG_MD5, kMd5Size, static_cast<HANDLE>(file), hex);
}

std::string DigestService::Md5OfBytes(std::string_view bytes, bool hex) const {
  return DigestOfBytes(context_, CALG_MD5, kMd5Size, bytes, hex);
}

std::string DigestService::HexOf16(std::string_view bytes) const {
  return UpperHex(bytes.substr(0, kMd5Size));
}

std::string UpperHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  // The bytes must be unsigned: with a signed char, 0xBC would be negative and b >> 4 would index
  // before the table. As it is, 0xBC gives 'B' and then 'C'.
  for (unsigned char b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

// The API breaks its output with "\r\n", also after the last line. A 20-byte digest thus comes
// back as 28 characters plus a line end, and dropping the pair leaves the 28.
std::string Base64Text(std::string_view bytes, bool keepLineBreaks) {
  if (bytes.empty()) return {};
  const BYTE* data = reinterpret_cast<const BYTE*>(bytes.data());
  DWORD length = 0;
  // With no buffer the call just reports the size needed, terminating zero included.
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), CRYPT_STRING_BASE64, nullptr, &length) ||
      length == 0)
    return {};
  std::string text(length, '\0');
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), CRYPT_STRING_BASE64, text.data(), &length))
    return {};
  // On success the count excludes the terminating zero.
  text.resize(length);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (!keepLineBreaks) {
    std::string flat;
    flat.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      // Removes the two characters as a pair; a '\r' or '\n' standing alone would be kept.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
        continue;
      }
      flat.push_back(text[i]);
    }
    text.swap(flat);
  }
  return text;
}

static std::string DigestOfFile(HCRYPTPROV context, ALG_ID algorithm, size_t size, const std::string& path,
                                bool hex) {
  if (!context || path.empty()) return {};
  // Readers may share the file (the engine may be checking it too), writers may not.
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return {};
  return DigestOfHandle(context, algorithm, size, file.get(), hex);
}

// Hashes from the handle's current position to the end of the file and leaves the position there.
// The caller keeps ownership of the handle. A file with nothing left to read still gets the digest
// of empty input, unlike DigestOfBytes, which answers empty text.
static std::string DigestOfHandle(HCRYPTPROV context, ALG_ID algorithm, size_t size, HANDLE file, bool hex) {
  if (!context || !file || file == INVALID_HANDLE_VALUE) return {};
  HashObject hash(context, algorithm);
  if (!hash.get()) return {};
  // One buffer per hashing thread, made once: a run may hash thousands of
  // small files, each read in a single piece.
  thread_local std::vector<BYTE> piece(kDigestFileChunk);
  for (;;) {
    DWORD got = 0;
    // A read error must give no digest at all; finishing here would return a valid-looking digest
    // of just the first part of the file.
    if (!ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr)) return {};
    if (got == 0) break;  // end of file
    // Only the first got bytes are fresh; the rest of the buffer may hold data from an earlier
    // read or file.
    if (!CryptHashData(hash.get(), piece.data(), got, 0)) return {};
  }
  return FinishDigest(hash.get(), size, hex);
}

static std::string DigestOfBytes(HCRYPTPROV context, ALG_ID algorithm, size_t size, std::string_view bytes,
                                 bool hex) {
  if (!context || bytes.empty()) return {};
  HashObject hash(context, algorithm);
  if (!hash.get()) return {};
  if (!CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                     0))
    return {};
  return FinishDigest(hash.get(), size, hex);
}

// Call once, after all data is in: reading HP_HASHVAL closes the hash to further data.
static std::string FinishDigest(HCRYPTHASH hash, size_t size, bool hex) {
  std::string digest(size, '\0');
  DWORD length = static_cast<DWORD>(size);
  // The size must match the algorithm, 16 for MD5 and 20 for SHA-1; any other length is treated as
  // a failure.
  if (!CryptGetHashParam(hash, HP_HASHVAL, reinterpret_cast<BYTE*>(digest.data()), &length, 0) || length != size)
    return {};
  // Without line breaks, the Base64 form has 24 characters for MD5 and 28 for SHA-1.
  return hex ? UpperHex(digest) : Base64Text(digest);
}

static std::string AcquisitionFailureReport(DWORD error) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char stamp[32];
  // The stamp takes 19 characters and a terminating zero, which fits in the 32 bytes; wsprintfA is
  // not told the buffer size, so a longer format needs a new count.
  wsprintfA(stamp, "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
            now.wSecond);
  // Module name and message texts are GBK: "加解密", "错误文本", "初始化错误", "错误码".
  std::string line = "(zir_crypto)";
  line += stamp;
  line += "-->";
  // Written as escapes so that the bytes stay GBK whatever encoding the source is saved in.
  line += "\xBC\xD3\xBD\xE2\xC3\xDC";
  line += ":CryptAcquireContextA,";
  line += "\xB4\xED\xCE\xF3\xCE\xC4\xB1\xBE:";
  line += "\xB3\xF5\xCA\xBC\xBB\xAF\xB4\xED\xCE\xF3";
  line += ",";
  line += "\xB4\xED\xCE\xF3\xC2\xEB:";
  line += std::to_string(error);
  line += "\r\n";
  return line;
}

static void ReportUtilityError(const std::string& line) {
  if (kUtilityErrorLog[0] == '\0') return;  // no log is kept: the report is dropped
  // OPEN_ALWAYS creates the file when it is absent, and FILE_APPEND_DATA puts each report behind
  // the earlier ones.
  UniqueHandle log(CreateFileA(kUtilityErrorLog, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!log) return;
  DWORD written = 0;
  // The outcome is not examined: a report that cannot be written is lost without affecting the
  // caller.
  WriteFile(log.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

bool FileHasMd5Of(const DigestService* digests, const std::string& path, std::string_view bytes) {
  if (!digests) return false;
  const std::string onDisk = digests->Md5OfFile(path);
  // Without the empty test, a missing context would give two empty digests that compare equal, and
  // the file would pass as matching. Empty bytes also answer false, even for an empty file,
  // because Md5OfBytes has no digest for them.
  return !onDisk.empty() && onDisk == digests->Md5OfBytes(bytes);
}

}  // namespace zir
