// The system Root store as PEM, and whether Schannel validates on its own.
#include "system_roots.h"

#include <windows.h>
#include <wincrypt.h>

namespace zir {

static bool RunningUnderWine();
static std::string ExportRootStore();

static const char kRootStore[] = "ROOT";

// Wine's ntdll exports this function and Windows' own does not. The module handle is borrowed, so
// nothing is released.
static bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool SchannelChecksPeers() {
  static const bool checks = !RunningUnderWine();
  return checks;
}

static std::string ExportRootStore() {
  std::string bundle;
  HCERTSTORE store = CertOpenSystemStoreA(0, kRootStore);
  // An unopened store gives an empty bundle, which SystemRootBundle then keeps for the life of the
  // process.
  if (!store) return bundle;
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the context passed in, so `continue` leaks nothing and no context is left
  // after the loop; leaving it early would need a free.
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    DWORD length = 0;
    // Asked without a buffer, it gives the length including the closing null; the second call sets
    // the length without it.
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, nullptr,
                              &length))
      continue;
    std::string pem(length, '\0');
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, CRYPT_STRING_BASE64HEADER, pem.data(),
                              &length))
      continue;
    pem.resize(length);
    while (!pem.empty() && pem.back() == '\0') pem.pop_back();
    bundle += pem;
  }
  CertCloseStore(store, 0);
  return bundle;
}

const std::string& SystemRootBundle() {
  // Read once: the store does not change while the installer runs.
  static const std::string bundle = ExportRootStore();
  return bundle;
}

}  // namespace zir
