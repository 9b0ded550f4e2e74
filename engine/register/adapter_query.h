// The server's LAN address, for the client modules' configuration: the first
// IPv4 address of the first IP-enabled network adapter with a default gateway,
// in the order WMI's Win32_NetworkAdapterConfiguration lists the adapters.
// The IP Helper API answers it: asking WMI loads its scripting objects and
// their graphics and printing libraries into the process for good (several
// MiB of a run's working set), for one address.
#pragma once

#include <winsock2.h>
#include <iphlpapi.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zir {

// Dotted IPv4 text, or empty text when no adapter with a gateway is up.
std::string QueryLanAddress();

// One adapter as WMI's query sees it: its addresses as its "IPAddress" list
// gives them (IPv4 first, then IPv6) and whether it has a default gateway.
struct AdapterFacts {
  std::string id;  // the adapter's GUID: WMI's SettingID, IP Helper's AdapterName
  std::vector<std::string> addresses;
  bool hasGateway = false;
};

// The answer WMI's query gives for these adapters, in its order: the first
// address of the first adapter with a gateway.
std::string LanAddressOf(const std::vector<AdapterFacts>& adapters);

// The adapters of an IP Helper answer (GetAdaptersAddresses with gateways)
// that WMI calls IP-enabled -- up, and neither loopback nor tunnel -- in
// WMI's order: by each adapter's number among the network adapters
// (`classIndex`, by GUID in lower case: WMI's Index), those without one
// after, as IP Helper lists them.
std::vector<AdapterFacts> AdaptersOf(const IP_ADAPTER_ADDRESSES* first,
                                     const std::map<std::string, unsigned>& classIndex);

// The adapters' numbers by GUID (lower case) from the network adapters'
// device class key: one subkey per adapter, named by its number ("0007"),
// whose NetCfgInstanceId names the GUID. Subkeys named otherwise are passed over.
std::map<std::string, unsigned> NetworkClassIndexOf(HKEY classKey);

// The first IPv4 address the host's own name resolves to, as dotted text;
// empty when resolution fails. The fallback when QueryLanAddress finds nothing.
std::string HostNameAddress();

}  // namespace zir
