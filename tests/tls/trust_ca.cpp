// zir_trust_ca <ca.pem>: adds a PEM certificate to the local-machine Root
// store of the Wine prefix it runs in, so Schannel accepts servers it signed.
// A test tool: run only inside a disposable test prefix (tests/tls/trust-ca.sh).
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

static bool ReadWholeFile(const char* path, std::string& out);

static bool ReadWholeFile(const char* path, std::string& out) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got > 0) out.append(chunk, got);
  CloseHandle(file);
  // An empty file is reported like an unreadable one, so the caller has one failure to handle.
  return !out.empty();
}

int main(int argc, char** argv) {
  // Exit code 2 marks a wrong call, 1 a step that failed.
  if (argc != 2) {
    std::fprintf(stderr, "usage: zir_trust_ca <ca.pem>\n");
    return 2;
  }
  std::string pem;
  if (!ReadWholeFile(argv[1], pem)) {
    std::fprintf(stderr, "zir_trust_ca: cannot read %s\n", argv[1]);
    return 1;
  }
  DWORD size = 0;
  // A length of 0 means the text ends at its null character. With no output buffer the call only
  // stores the decoded size, which the vector below is made from; text without the PEM header
  // lines already fails here.
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "zir_trust_ca: not a PEM certificate\n");
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, "Root");
  if (!store) {
    std::fprintf(stderr, "zir_trust_ca: cannot open the Root store (%lu)\n", GetLastError());
    return 1;
  }
  // Replacing an existing copy lets the tool run again in the same prefix without failing on a
  // duplicate.
  const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  // The error code is read before the store is closed, because CertCloseStore may overwrite it.
  const DWORD error = GetLastError();
  CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "zir_trust_ca: adding failed (%lu)\n", error);
    return 1;
  }
  return 0;
}
