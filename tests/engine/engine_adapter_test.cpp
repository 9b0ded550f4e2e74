// LAN address from WMI's MOF object text. Wine's WMI leaves array properties
// out of that text, so the parsing is checked against real Windows output.
#include <gtest/gtest.h>

#include "engine/register/adapter_query.h"

namespace zir {
namespace {

// GetObjectText_ of a Win32_NetworkAdapterConfiguration on Windows 10 (trimmed).
constexpr char kAdapterWithGateway[] = R"(
instance of Win32_NetworkAdapterConfiguration
{
	Caption = "[00000001] Intel(R) Ethernet Connection I219-V";
	DatabasePath = "%SystemRoot%\\System32\\drivers\\etc";
	DefaultIPGateway = {"192.168.1.1"};
	Description = "Intel(R) Ethernet Connection I219-V";
	DHCPEnabled = TRUE;
	DNSDomainSuffixSearchOrder = {};
	DNSHostName = "CAFE-SERVER";
	DNSServerSearchOrder = {"192.168.1.1"};
	GatewayCostMetric = {0};
	Index = 1;
	InterfaceIndex = 12;
	IPAddress = {"192.168.1.20", "fe80::1"};
	IPConnectionMetric = 25;
	IPEnabled = TRUE;
	IPSubnet = {"255.255.255.0", "64"};
	MACAddress = "00:1A:2B:3C:4D:5E";
	ServiceName = "e1dexpress";
	SettingID = "{3F1A2B3C-0000-4D5E-8F9A-0B1C2D3E4F50}";
};
)";

constexpr char kAdapterWithoutGateway[] = R"(
instance of Win32_NetworkAdapterConfiguration
{
	Caption = "[00000007] VirtualBox Host-Only Ethernet Adapter";
	Description = "VirtualBox Host-Only Ethernet Adapter";
	DHCPEnabled = FALSE;
	Index = 7;
	IPAddress = {"192.168.56.1", "fe80::9d2c:1"};
	IPEnabled = TRUE;
	IPSubnet = {"255.255.255.0", "64"};
};
)";

// Wine's form: no array properties at all.
constexpr char kWineAdapter[] = R"(
instance of Win32_NetworkAdapterConfiguration
{
	Description = "Wine Ethernet Adapter";
	DHCPEnabled = FALSE;
	Index = 1;
	IPEnabled = TRUE;
};
)";

TEST(LanAddress, TakesTheFirstAddressOfAnAdapterWithAGateway) {
  struct Case {
    const char* name;
    std::string text, address;
  } cases[] = {
      {"gateway, IPv4 then IPv6", kAdapterWithGateway, "192.168.1.20"},
      {"no gateway", kAdapterWithoutGateway, ""},
      {"Wine leaves the arrays out", kWineAdapter, ""},
      {"empty gateway list", "DefaultIPGateway = {};\nIPAddress = {\"10.0.0.5\"};", ""},
      {"markers in another letter case", "defaultipgateway = {\"10.0.0.1\"};\nipaddress = {\"10.0.0.9\"};", "10.0.0.9"},
      {"empty text", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LanAddressFromObjectText(c.text), c.address) << c.name;
}

TEST(LanAddress, QueryAndHostNameAnswerAnAddressOrNothing) {
  // Under Wine the query finds no gateway; on Windows it finds one. Either way
  // the answer is empty or dotted IPv4, and the call comes back.
  for (const std::string& a : {QueryLanAddress(), HostNameAddress()}) {
    if (a.empty()) continue;
    int parts = 0;
    for (char c : a) parts += c == '.';
    EXPECT_EQ(parts, 3) << a;
    EXPECT_EQ(a.find_first_not_of("0123456789."), std::string::npos) << a;
  }
}

}  // namespace
}  // namespace zir
