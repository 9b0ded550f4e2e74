// LAN address over WMI's scripting objects, with the host-name fallback.
#include "engine/register/adapter_query.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <oleauto.h>

#include "engine/register/automation.h"
#include "handles.h"
#include "url_text.h"

namespace zir {

constexpr char kGatewayLeft[] = "DefaultIPGateway = {\"";
constexpr char kGatewayRight[] = "\"}";
constexpr char kAddressLeft[] = "IPAddress = {\"";
constexpr char kAddressRight[] = "\"";
constexpr char kAdapterQuery[] = "SELECT * FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = True";

static ComPtr<IEnumVARIANT> EnumeratorOf(IDispatch* collection);

std::string LanAddressFromObjectText(std::string_view mofText) {
  std::string gateway = TextBetween(mofText, kGatewayLeft, kGatewayRight);
  if (gateway.empty()) return std::string();
  return TextBetween(mofText, kAddressLeft, kAddressRight);
}

static ComPtr<IEnumVARIANT> EnumeratorOf(IDispatch* collection) {
  ComPtr<IEnumVARIANT> enumerator;
  DISPPARAMS none{};
  AutoVariant result;
  if (FAILED(collection->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET | DISPATCH_METHOD,
                                &none, result.get(), nullptr, nullptr)))
    return enumerator;
  const VARIANT& v = *result;
  IUnknown* unknown = (v.vt == VT_UNKNOWN) ? v.punkVal : (v.vt == VT_DISPATCH ? v.pdispVal : nullptr);
  if (unknown) unknown->QueryInterface(IID_IEnumVARIANT, enumerator.put_void());
  return enumerator;
}

std::string QueryLanAddress() {
  ComScope com;
  ComPtr<IDispatch> locator = CreateAutomationObject(L"WbemScripting.SWbemLocator");
  if (!locator) return std::string();

  AutoVariant servicesResult;
  if (FAILED(InvokeMember(locator.get(), L"ConnectServer", DISPATCH_METHOD, {".", "root\\CIMV2"},
                          servicesResult.get())))
    return std::string();
  ComPtr<IDispatch> services = TakeDispatch(servicesResult.get());
  if (!services) return std::string();

  AutoVariant queryResult;
  if (FAILED(InvokeMember(services.get(), L"ExecQuery", DISPATCH_METHOD, {kAdapterQuery}, queryResult.get())))
    return std::string();
  ComPtr<IDispatch> results = TakeDispatch(queryResult.get());
  if (!results) return std::string();

  ComPtr<IEnumVARIANT> enumerator = EnumeratorOf(results.get());
  if (!enumerator) return std::string();

  std::string address;
  while (address.empty()) {
    AutoVariant item;
    ULONG fetched = 0;
    if (enumerator->Next(1, item.get(), &fetched) != S_OK || fetched == 0) break;
    ComPtr<IDispatch> adapter = TakeDispatch(item.get());
    if (!adapter) continue;
    AutoVariant text;
    if (SUCCEEDED(InvokeMember(adapter.get(), L"GetObjectText_", DISPATCH_METHOD, {}, text.get())))
      address = LanAddressFromObjectText(TextOf(*text));
  }
  return address;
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
