// The server's LAN address, for the client modules' configuration: the first
// IPv4 address of the first IP-enabled network adapter with a default gateway,
// found through WMI (Win32_NetworkAdapterConfiguration).
#pragma once

#include <string>
#include <string_view>

namespace zir {

// Dotted IPv4 text, or empty text when WMI, an adapter or a gateway is missing.
std::string QueryLanAddress();

// The address one adapter's MOF object text (GetObjectText_) offers: the first
// entry of its "IPAddress" list when its "DefaultIPGateway" list is not empty;
// otherwise empty text.
std::string LanAddressFromObjectText(std::string_view mofText);

// The first IPv4 address the host's own name resolves to, as dotted text;
// empty when resolution fails. The fallback when QueryLanAddress finds nothing.
std::string HostNameAddress();

}  // namespace zir
