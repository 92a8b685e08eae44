#pragma once
// Where the local DNS filter listens and which public resolvers back up the machine's own.
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/log.h"
#include "internal/platform/registry.h"

namespace velmora::svc {

// "SOFTWARE\Velmora" value (REG_SZ, addresses separated by blanks or commas, or REG_MULTI_SZ)
// replacing the built-in fallback resolvers; tests point it at a resolver of their own.
inline constexpr std::string_view kFallbackDNSValue = "FallbackDNS";
// Cloudflare's primary resolver, then Quad9's.
inline const std::vector<std::string> kDefaultFallbackDNS = {"1.1.1.1", "9.9.9.9"};

// The fallback resolvers: the setting's IP addresses when it holds at least one, else the
// defaults. Entries that are not IP addresses are skipped with a WARN.
std::vector<std::string> FallbackResolvers(platform::Registry& reg, common::Logger& log);

// The two listening addresses, "127.0.0.1:53" and "[::1]:53"; the port is taken from the
// environment variable VELMORA_DNS_PORT when it holds a port number (1-65535), for runs that
// cannot bind port 53. A bad value is logged and ignored.
struct ListenAddresses {
  std::string v4;
  std::string v6;
};
ListenAddresses DnsListenAddresses(common::Logger& log);

}  // namespace velmora::svc
