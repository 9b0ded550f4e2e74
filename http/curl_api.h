// The slice of libcurl's easy interface the installer uses, bound by name.
//
// The program never links an import library: start-up writes libcurl.dll
// beside itself and loads it, and the first caller here binds the functions
// with GetProcAddress. The option and information numbers below are libcurl's
// ABI values (stable since 7.x); only the ones the system uses are named.
#pragma once
#ifdef _WIN32

#include <cstddef>
#include <cstdint>

namespace zir {

using CURL = void;
struct curl_mime;
struct curl_mimepart;
struct curl_slist {  // libcurl's own list layout
  char* data;
  curl_slist* next;
};
using curl_off_t = int64_t;
using CURLcode = int;
using CURLoption = int;
using CURLINFO = int;

constexpr CURLcode CURLE_OK = 0;
constexpr CURLcode CURLE_FAILED_INIT = 2;
constexpr CURLcode CURLE_ABORTED_BY_CALLBACK = 42;
constexpr CURLcode CURLE_FILESIZE_EXCEEDED = 63;

constexpr long CURL_GLOBAL_ALL = 3;

enum : CURLoption {
  CURLOPT_WRITEDATA = 10001,
  CURLOPT_URL = 10002,
  CURLOPT_PROXY = 10004,
  CURLOPT_RANGE = 10007,
  CURLOPT_READDATA = 10009,
  CURLOPT_WRITEFUNCTION = 20011,
  CURLOPT_READFUNCTION = 20012,
  CURLOPT_TIMEOUT = 13,
  CURLOPT_POSTFIELDS = 10015,
  CURLOPT_REFERER = 10016,
  CURLOPT_LOW_SPEED_LIMIT = 19,
  CURLOPT_LOW_SPEED_TIME = 20,
  CURLOPT_USERAGENT = 10018,
  CURLOPT_COOKIE = 10022,
  CURLOPT_HTTPHEADER = 10023,
  CURLOPT_SSLCERT = 10025,
  CURLOPT_KEYPASSWD = 10026,
  CURLOPT_HEADERDATA = 10029,
  CURLOPT_COOKIEFILE = 10031,
  CURLOPT_NOPROGRESS = 43,
  CURLOPT_POST = 47,
  CURLOPT_FOLLOWLOCATION = 52,
  CURLOPT_XFERINFODATA = 10057,
  CURLOPT_POSTFIELDSIZE = 60,
  CURLOPT_SSL_VERIFYPEER = 64,
  CURLOPT_CAINFO = 10065,
  CURLOPT_MAXREDIRS = 68,
  CURLOPT_FRESH_CONNECT = 74,
  CURLOPT_CONNECTTIMEOUT = 78,
  CURLOPT_HEADERFUNCTION = 20079,
  CURLOPT_SSL_VERIFYHOST = 81,
  CURLOPT_COOKIEJAR = 10082,
  CURLOPT_SSLCERTTYPE = 10086,
  CURLOPT_SSLKEY = 10087,
  CURLOPT_SSLKEYTYPE = 10088,
  CURLOPT_BUFFERSIZE = 98,
  CURLOPT_NOSIGNAL = 99,
  CURLOPT_PRIVATE = 10103,
  CURLOPT_COOKIELIST = 10135,
  CURLOPT_TIMEOUT_MS = 155,
  CURLOPT_CONNECTTIMEOUT_MS = 156,
  CURLOPT_MAXFILESIZE_LARGE = 30117,   // a curl_off_t
  CURLOPT_COPYPOSTFIELDS = 10165,
  CURLOPT_CERTINFO = 172,
  CURLOPT_SSL_OPTIONS = 216,
  CURLOPT_XFERINFOFUNCTION = 20219,
  CURLOPT_SUPPRESS_CONNECT_HEADERS = 265,
  CURLOPT_MIMEPOST = 10269,
  CURLOPT_PROTOCOLS_STR = 10318,        // libcurl 7.85 and later
  CURLOPT_REDIR_PROTOCOLS_STR = 10319,
  CURLOPT_CAINFO_BLOB = 40309,
};

// A block of bytes handed to a CURLOPT_*_BLOB option.
struct curl_blob {
  void* data;
  size_t len;
  unsigned int flags;
};
constexpr unsigned int CURL_BLOB_COPY = 1;    // libcurl keeps its own copy
constexpr unsigned int CURL_BLOB_NOCOPY = 0;  // libcurl reads the caller's bytes, which outlive the handle

// CURLOPT_SSL_OPTIONS bits.
constexpr long CURLSSLOPT_NO_REVOKE = 1 << 1;
constexpr long CURLSSLOPT_REVOKE_BEST_EFFORT = 1 << 3;

enum : CURLINFO {
  CURLINFO_EFFECTIVE_URL = 0x100000 + 1,
  CURLINFO_RESPONSE_CODE = 0x200000 + 2,
  CURLINFO_TOTAL_TIME = 0x300000 + 3,
  CURLINFO_PRIVATE = 0x100000 + 21,
  CURLINFO_COOKIELIST = 0x400000 + 28,
  CURLINFO_REDIRECT_URL = 0x100000 + 31,
  CURLINFO_PRIMARY_IP = 0x100000 + 32,
  CURLINFO_CERTINFO = 0x400000 + 34,
  CURLINFO_PRIMARY_PORT = 0x200000 + 40,
  CURLINFO_LOCAL_IP = 0x100000 + 41,
  CURLINFO_LOCAL_PORT = 0x200000 + 42,
};

// The bound entry points (cdecl, as libcurl exports them).
struct CurlApi {
  CURLcode (*global_init)(long flags);
  void (*global_cleanup)();
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURL* (*easy_duphandle)(CURL*);
  char* (*easy_escape)(CURL*, const char*, int);
  char* (*easy_unescape)(CURL*, const char*, int, int*);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  curl_mime* (*mime_init)(CURL*);
  void (*mime_free)(curl_mime*);
  curl_mimepart* (*mime_addpart)(curl_mime*);
  CURLcode (*mime_name)(curl_mimepart*, const char*);
  CURLcode (*mime_type)(curl_mimepart*, const char*);
  CURLcode (*mime_data)(curl_mimepart*, const char*, size_t);
  CURLcode (*mime_filedata)(curl_mimepart*, const char*);
  CURLcode (*mime_filename)(curl_mimepart*, const char*);
  const char* (*easy_strerror)(CURLcode);
};

// The table, bound on first use from the loaded "libcurl.dll" (loaded by
// name when start-up has not loaded it yet). Null when the library or any
// entry point is missing; the answer is kept for the process.
const CurlApi* Curl();

// curl_global_init(CURL_GLOBAL_ALL) / curl_global_cleanup, for start-up and
// shutdown. Init is false when the library is missing or refuses.
bool CurlGlobalInit();
void CurlGlobalCleanup();

}  // namespace zir

#endif  // _WIN32
