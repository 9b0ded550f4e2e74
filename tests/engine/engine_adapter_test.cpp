// The LAN address: the IP Helper API's adapters give the answer WMI's
// Win32_NetworkAdapterConfiguration query gave, machine by machine. Wine's WMI
// leaves array properties out of its text, so WMI's side is real Windows
// output (GetObjectText_, in WMI's order) and IP Helper's the same adapters
// as GetAdaptersAddresses describes them.
#include <gtest/gtest.h>

#include <ws2tcpip.h>

#include <deque>
#include <iterator>
#include <map>
#include <memory>

#include "engine/register/adapter_query.h"
#include "handles.h"
#include "text.h"
#include "url_text.h"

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

// A second machine: Wi-Fi (WMI Index 3) and Ethernet (Index 11) both with
// gateways; IP Helper lists the Ethernet first.
constexpr char kWifi[] = R"(
instance of Win32_NetworkAdapterConfiguration
{
	Caption = "[00000003] Intel(R) Wi-Fi 6 AX201 160MHz";
	DefaultIPGateway = {"10.0.0.1", "fe80::1"};
	Index = 3;
	IPAddress = {"10.0.0.8", "fe80::5d1:7a2b:3c4d:1"};
	IPEnabled = TRUE;
	SettingID = "{A1B2C3D4-1111-2222-3333-444455556666}";
};
)";
constexpr char kEthernet[] = R"(
instance of Win32_NetworkAdapterConfiguration
{
	Caption = "[00000011] Realtek PCIe GbE Family Controller";
	DefaultIPGateway = {"192.168.0.1"};
	Index = 11;
	IPAddress = {"192.168.0.5"};
	IPEnabled = TRUE;
	SettingID = "{B1B2C3D4-1111-2222-3333-444455556666}";
};
)";

// WMI's answer as the installer read it from the objects' text: the first
// entry of "IPAddress" of the first object whose "DefaultIPGateway" is not
// empty (markers without regard to letter case).
std::string LanAddressFromObjectText(std::string_view mofText) {
  if (TextBetween(mofText, "DefaultIPGateway = {\"", "\"}").empty()) return std::string();
  return TextBetween(mofText, "IPAddress = {\"", "\"");
}
std::string WmiAnswer(const std::vector<std::string>& objects) {
  std::string address;
  for (size_t k = 0; k < objects.size() && address.empty(); ++k) address = LanAddressFromObjectText(objects[k]);
  return address;
}

// One adapter as GetAdaptersAddresses describes it.
struct Adapter {
  std::string guid;
  IFTYPE type;
  IF_OPER_STATUS status;
  std::vector<std::string> unicast;  // in IP Helper's order (IPv6 often first)
  std::vector<std::string> gateways;
};

// The adapters laid out as GetAdaptersAddresses hands them back: linked
// records pointing at socket addresses, all owned here.
class IpHelperAnswer {
 public:
  explicit IpHelperAnswer(const std::vector<Adapter>& adapters) {
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const Adapter& a : adapters) {
      auto& record = records_.emplace_back();
      record = {};
      names_.push_back(a.guid);
      record.AdapterName = &names_.back()[0];
      record.IfType = a.type;
      record.OperStatus = a.status;
      IP_ADAPTER_UNICAST_ADDRESS* lastUnicast = nullptr;
      for (const std::string& text : a.unicast) {
        auto& u = unicast_.emplace_back();
        u = {};
        u.Address = Socket(text);
        (lastUnicast ? lastUnicast->Next : record.FirstUnicastAddress) = &u;
        lastUnicast = &u;
      }
      IP_ADAPTER_GATEWAY_ADDRESS_LH* lastGateway = nullptr;
      for (const std::string& text : a.gateways) {
        auto& g = gateways_.emplace_back();
        g = {};
        g.Address = Socket(text);
        (lastGateway ? lastGateway->Next : record.FirstGatewayAddress) = &g;
        lastGateway = &g;
      }
      (previous ? previous->Next : first_) = &record;
      previous = &record;
    }
  }
  const IP_ADAPTER_ADDRESSES* first() const { return first_; }

 private:
  SOCKET_ADDRESS Socket(const std::string& text) {
    auto& storage = sockets_.emplace_back();
    storage = {};
    SOCKET_ADDRESS address{};
    address.lpSockaddr = reinterpret_cast<sockaddr*>(&storage);
    if (text.find(':') == std::string::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
      address.iSockaddrLength = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_scope_id = 12;  // a link-local address's interface, which WMI does not show
      EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
      address.iSockaddrLength = sizeof(sockaddr_in6);
    }
    return address;
  }

  // Deques: what was handed out keeps its place as more is added.
  std::deque<IP_ADAPTER_ADDRESSES> records_;
  std::deque<std::string> names_;
  std::deque<IP_ADAPTER_UNICAST_ADDRESS> unicast_;
  std::deque<IP_ADAPTER_GATEWAY_ADDRESS_LH> gateways_;
  std::deque<sockaddr_storage> sockets_;
  IP_ADAPTER_ADDRESSES* first_ = nullptr;
};

constexpr char kEthernetGuid[] = "{3F1A2B3C-0000-4D5E-8F9A-0B1C2D3E4F50}";
constexpr char kHostOnlyGuid[] = "{7C7C7C7C-0000-4D5E-8F9A-0B1C2D3E4F50}";
constexpr char kWifiGuid[] = "{A1B2C3D4-1111-2222-3333-444455556666}";
constexpr char kGbeGuid[] = "{B1B2C3D4-1111-2222-3333-444455556666}";
constexpr char kLoopbackGuid[] = "{6E06F030-7526-11D2-BAF4-00600815A4BD}";

TEST(LanAddress, IpHelperGivesWhatWmiGaveMachineByMachine) {
  const Adapter ethernet{kEthernetGuid, IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {"fe80::1", "192.168.1.20"},
                         {"192.168.1.1"}};
  const Adapter hostOnly{kHostOnlyGuid, IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {"fe80::9d2c:1", "192.168.56.1"}, {}};
  const Adapter wifi{kWifiGuid, IF_TYPE_IEEE80211, IfOperStatusUp, {"fe80::5d1:7a2b:3c4d:1", "10.0.0.8"},
                     {"fe80::1", "10.0.0.1"}};
  const Adapter gbe{kGbeGuid, IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {"192.168.0.5"}, {"192.168.0.1"}};
  const Adapter loopback{kLoopbackGuid, IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp, {"::1", "127.0.0.1"}, {}};
  // Unplugged: WMI calls it not IP-enabled, though its static gateway stays set.
  Adapter unplugged = ethernet;
  unplugged.status = IfOperStatusDown;
  const std::map<std::string, unsigned> firstIndex = {
      {LowerAscii(kEthernetGuid), 1}, {LowerAscii(kHostOnlyGuid), 7},
      {LowerAscii(kWifiGuid), 3},     {LowerAscii(kGbeGuid), 11}};
  struct Case {
    const char* name;
    std::vector<std::string> wmi;    // the objects WMI's query returns, in its order
    std::vector<Adapter> ipHelper;   // the same machine through IP Helper, in its order
    std::map<std::string, unsigned> classIndex;
  } cases[] = {
      {"one adapter with a gateway behind one without", {kAdapterWithGateway, kAdapterWithoutGateway},
       {hostOnly, loopback, ethernet}, firstIndex},
      {"two with gateways: WMI's order, not IP Helper's", {kWifi, kEthernet}, {gbe, loopback, wifi}, firstIndex},
      {"the class cannot be read (as under Wine): IP Helper's order stands", {kEthernet, kWifi}, {gbe, wifi}, {}},
      {"an unplugged adapter is passed over", {kWifi}, {unplugged, wifi}, firstIndex},
      {"no adapter with a gateway", {kAdapterWithoutGateway}, {loopback, hostOnly}, firstIndex},
      {"Wine's objects: nothing either way", {kWineAdapter}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IpHelperAnswer answer(c.ipHelper);
    // Byte for byte what the client modules' config.ini received before.
    EXPECT_EQ(LanAddressOf(AdaptersOf(answer.first(), c.classIndex)), WmiAnswer(c.wmi));
  }
}

TEST(LanAddress, WmisTextIsReadAsTheInstallerReadIt) {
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

// The device class's subkeys as anyone with a right to add a key may leave
// them: only a number names an adapter, and no name stops the reading.
TEST(LanAddress, ClassSubkeysThatAreNoNumberArePassedOver) {
  const std::string path = "Software\\ZirTests\\network-class-" + std::to_string(GetCurrentProcessId());
  RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str());
  UniqueRegKey classKey;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, classKey.put(),
                            nullptr),
            ERROR_SUCCESS);
  struct Case {
    const char* name;
    bool counted;
    unsigned number;
  } cases[] = {
      {"0007", true, 7},
      {"0", true, 0},
      {"4294967295", true, 4294967295u},
      {"4294967296", false, 0},        // past an unsigned
      {"99999999999", false, 0},       // past an unsigned long too
      {"Properties", false, 0},        // Windows keeps one beside the adapters
      {"12a", false, 0},
      {"-1", false, 0},
      {"+3", false, 0},
      {" 5", false, 0},
      {"0012345678901234567", false, 0},  // longer than a number's key name is read
  };
  std::map<std::string, unsigned> expected;
  for (size_t k = 0; k < std::size(cases); ++k) {
    const std::string guid = "{guid-" + std::to_string(k) + "}";
    UniqueRegKey adapter;
    ASSERT_EQ(RegCreateKeyExA(classKey.get(), cases[k].name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, adapter.put(),
                              nullptr),
              ERROR_SUCCESS)
        << cases[k].name;
    ASSERT_EQ(RegSetValueExA(adapter.get(), "NetCfgInstanceId", 0, REG_SZ, reinterpret_cast<const BYTE*>(guid.c_str()),
                             static_cast<DWORD>(guid.size() + 1)),
              ERROR_SUCCESS);
    if (cases[k].counted) expected.emplace(guid, cases[k].number);
  }
  std::map<std::string, unsigned> index;
  EXPECT_NO_THROW(index = NetworkClassIndexOf(classKey.get()));
  EXPECT_EQ(index, expected);
  classKey.reset();
  RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str());
  RegDeleteKeyA(HKEY_CURRENT_USER, path.c_str());
}

TEST(LanAddress, QueryAndHostNameAnswerAnAddressOrNothing) {
  // Under Wine the adapters are the Linux machine's; either way the answer
  // is empty or dotted IPv4, and the call comes back.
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
