#pragma once
// Network adapters and their DNS settings, as the IP helper library gives them.
//
// On Windows an adapter's name servers live in the registry under
// "SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{GUID}" (and Tcpip6 for IPv6),
// values "NameServer" (set by hand or by software) and "DhcpNameServer" (given by DHCP, IPv4
// only). The model keeps them in the same places of its registry, and keeps the adapter table
// itself where Windows keeps the adapters' friendly names:
// "SYSTEM\CurrentControlSet\Control\Network\{4D36E972-E325-11CE-BFC1-08002BE10318}\{GUID}\Connection"
// ("Name", plus "IfType" for the model's interface type).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/result.h"
#include "internal/platform/registry.h"

namespace velmora::platform {

inline constexpr std::string_view kTcpip4InterfacesKey =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
inline constexpr std::string_view kTcpip6InterfacesKey =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces";
inline constexpr std::string_view kNetworkClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

// IANA interface types (IF_TYPE_*) the agent cares about.
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr uint32_t kIfTypeWifi = 71;
inline constexpr uint32_t kIfTypeTunnel = 131;

struct Adapter {
  std::string name;          // adapter name: the GUID text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  std::string friendlyName;  // "Ethernet", "Wi-Fi"
  uint32_t ifType = kIfTypeEthernet;
  friend bool operator==(const Adapter&, const Adapter&) = default;
};

// The interface key of an adapter for one family ("...\Tcpip\Parameters\Interfaces\{GUID}").
std::string InterfaceKey(std::string_view guid, bool v6);

// True for the "{8-4-4-4-12 hex}" form.
bool IsGUIDText(std::string_view s);

// Every adapter, in the order they were added (GetAdaptersAddresses). An adapter whose entry is
// damaged (name not a GUID, missing name) is left out.
common::Result<std::vector<Adapter>> ListAdapters(Registry& reg);
common::Result<std::vector<Adapter>> ListAdapters();

// Sets one adapter's name servers for one family (SetInterfaceDnsSettings with the name-server
// flag): writes its "NameServer" value; empty text = automatic. kErrNoInterface when the adapter
// has no interface key for that family; kErrAccessDenied while the model makes the adapter's
// writes fail (SetAdapterWritesFail).
inline const common::Error kErrNoInterface = common::Error::New("L'élément est introuvable.");
common::Error SetInterfaceDNS(Registry& reg, std::string_view guid, std::string_view servers, bool v6);
common::Error SetInterfaceDNS(std::string_view guid, std::string_view servers, bool v6);

// Empties the resolver cache (DnsFlushResolverCache). The model only counts the flushes, in
// "FlushCount" of kNetworkClassKey, so that tests can see them.
void FlushResolverCache(Registry& reg);
void FlushResolverCache();

// Model only: the flushes so far.
uint32_t FlushCount(Registry& reg);

// Model only: while on, every SetInterfaceDNS of the adapter fails with kErrAccessDenied (what a
// driver or a security product refusing the change looks like). The model's own hand edits
// (velmora-machine adapter dns) write the value directly and still work.
common::Error SetAdapterWritesFail(Registry& reg, std::string_view guid, bool fail);

// Model only (what plugging in a network card does): a new adapter with a fresh GUID, its two
// interface keys with an empty "NameServer", and "DhcpNameServer" when given. Returns it.
common::Result<Adapter> AddAdapter(Registry& reg, std::string_view friendlyName, uint32_t ifType,
                                   std::optional<std::string> dhcpNameServer);

}  // namespace velmora::platform
