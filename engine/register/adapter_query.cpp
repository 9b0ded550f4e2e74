// LAN address through the IP Helper API, with the host-name fallback.
#include "engine/register/adapter_query.h"

#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "handles.h"
#include "text.h"

namespace zir {

// GetAdaptersAddresses: a first buffer that holds a few adapters (Microsoft
// advises 15 KB), a larger one as asked while adapters come and go.
constexpr ULONG kAdapterBufferBytes = 15 * 1024;
constexpr int kAdapterQueryAttempts = 3;
constexpr ULONG kAdapterFlags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
// The network adapters' device class: each adapter's key there is numbered
// ("0007") as WMI numbers its Win32_NetworkAdapterConfiguration (Index), and
// names the adapter's GUID.
constexpr char kNetworkClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr char kInstanceIdValue[] = "NetCfgInstanceId";

static std::string TextOfAddress(const SOCKET_ADDRESS& address);
static std::map<std::string, unsigned> NetworkClassIndex();
static bool AdapterNumberOf(std::string_view name, unsigned& number);

std::string LanAddressOf(const std::vector<AdapterFacts>& adapters) {
  for (const AdapterFacts& a : adapters)
    if (a.hasGateway && !a.addresses.empty()) return a.addresses.front();
  return std::string();
}

// As WMI writes addresses: dotted IPv4, IPv6 without its scope.
static std::string TextOfAddress(const SOCKET_ADDRESS& address) {
  if (!address.lpSockaddr) return std::string();
  char text[INET6_ADDRSTRLEN] = {};
  if (address.lpSockaddr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.lpSockaddr);
    const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  }
  if (address.lpSockaddr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.lpSockaddr);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return LowerAscii(text);
  }
  return std::string();
}

std::vector<AdapterFacts> AdaptersOf(const IP_ADAPTER_ADDRESSES* first,
                                     const std::map<std::string, unsigned>& classIndex) {
  struct Ordered {
    uint64_t key;
    AdapterFacts facts;
  };
  std::vector<Ordered> found;
  uint64_t position = 0;
  for (const IP_ADAPTER_ADDRESSES* a = first; a; a = a->Next, ++position) {
    // WMI's IP-enabled configurations: an adapter that is up; the loopback
    // and tunnel pseudo-adapters have none.
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->IfType == IF_TYPE_TUNNEL)
      continue;
    AdapterFacts facts;
    facts.id = a->AdapterName ? LowerAscii(a->AdapterName) : std::string();
    facts.hasGateway = a->FirstGatewayAddress != nullptr;
    // WMI lists the IPv4 addresses before the IPv6 ones.
    for (int family : {AF_INET, AF_INET6})
      for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next)
        if (u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == family) {
          std::string text = TextOfAddress(u->Address);
          if (!text.empty()) facts.addresses.push_back(std::move(text));
        }
    const auto index = classIndex.find(facts.id);
    const uint64_t key = index != classIndex.end() ? index->second : (uint64_t(UINT_MAX) + 1 + position);
    found.push_back(Ordered{key, std::move(facts)});
  }
  std::stable_sort(found.begin(), found.end(), [](const Ordered& x, const Ordered& y) { return x.key < y.key; });
  std::vector<AdapterFacts> adapters;
  for (Ordered& o : found) adapters.push_back(std::move(o.facts));
  return adapters;
}

// Each network adapter's number by its GUID (lower case); empty where the
// class cannot be read (Wine has none of it): IP Helper's order then stands.
static std::map<std::string, unsigned> NetworkClassIndex() {
  HKEY raw = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kNetworkClassKey, 0, KEY_READ, &raw) != ERROR_SUCCESS)
    return std::map<std::string, unsigned>();
  UniqueRegKey classKey(raw);
  return NetworkClassIndexOf(classKey.get());
}

std::map<std::string, unsigned> NetworkClassIndexOf(HKEY classKey) {
  std::map<std::string, unsigned> index;
  char name[16];
  for (DWORD k = 0;; ++k) {
    DWORD nameSize = sizeof name;
    const LSTATUS rc = RegEnumKeyExA(classKey, k, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    unsigned number = 0;
    // A name too long, or not an adapter's number ("Properties", or a key
    // that any administrator may add), is passed over.
    if (rc != ERROR_SUCCESS || !AdapterNumberOf(std::string_view(name, nameSize), number)) continue;
    char guid[64] = {};
    DWORD guidSize = sizeof guid - 1;
    if (RegGetValueA(classKey, name, kInstanceIdValue, RRF_RT_REG_SZ, nullptr, guid, &guidSize) == ERROR_SUCCESS)
      index.emplace(LowerAscii(guid), number);
  }
  return index;
}

// Decimal digits only, within an unsigned: no sign, space or other text.
static bool AdapterNumberOf(std::string_view name, unsigned& number) {
  if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const std::from_chars_result parsed = std::from_chars(name.data(), name.data() + name.size(), number);
  return parsed.ec == std::errc() && parsed.ptr == name.data() + name.size();
}

std::string QueryLanAddress() {
  ULONG size = kAdapterBufferBytes;
  std::vector<uint8_t> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < kAdapterQueryAttempts && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign(size, 0);
    rc = GetAdaptersAddresses(AF_UNSPEC, kAdapterFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                              &size);
  }
  if (rc != NO_ERROR) return std::string();
  return LanAddressOf(AdaptersOf(reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()), NetworkClassIndex()));
}
std::string HostNameAddress() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return std::string();
  std::string address;
  char host[256] = {};
  if (gethostname(host, sizeof host) == 0) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
      for (addrinfo* a = found; a && address.empty(); a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
        address = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                  std::to_string(b[3]);
      }
      freeaddrinfo(found);
    }
  }
  WSACleanup();
  return address;
}

}  // namespace zir
