#include <arpa/inet.h>

#include "internal/wfp/wfp.h"

namespace velmora::wfp {

namespace {

// The published anycast addresses of the public encrypted-DNS resolvers, with their filtered
// variants: Cloudflare, Google, Quad9, OpenDNS, AdGuard, NextDNS, CleanBrowsing, Mullvad,
// Comodo and Control D.
constexpr const char* kDoH[] = {
    // clang-format off
    // IPv4: Cloudflare, Google, Quad9, OpenDNS, AdGuard, NextDNS, CleanBrowsing, Mullvad, Comodo, Control D
    "1.1.1.1", "1.0.0.1", "1.1.1.2", "1.0.0.2", "1.1.1.3", "1.0.0.3",
    "8.8.8.8", "8.8.4.4",
    "9.9.9.9", "149.112.112.112", "9.9.9.10", "149.112.112.10", "9.9.9.11", "149.112.112.11",
    "208.67.222.222", "208.67.220.220", "208.67.222.123", "208.67.220.123",
    "94.140.14.14", "94.140.15.15", "94.140.14.15", "94.140.15.16",
    "45.90.28.0", "45.90.30.0",
    "185.228.168.168", "185.228.169.168", "185.228.168.9", "185.228.169.9",
    "194.242.2.2", "194.242.2.3",
    "8.26.56.26", "8.20.247.20",
    "76.76.2.0", "76.76.10.0",
    // IPv6, same order
    "2606:4700:4700::1111", "2606:4700:4700::1001", "2606:4700:4700::1112", "2606:4700:4700::1002",
    "2001:4860:4860::8888", "2001:4860:4860::8844",
    "2620:fe::fe", "2620:fe::9", "2620:fe::10", "2620:fe::fe:10",
    "2620:119:35::35", "2620:119:53::53",
    "2a10:50c0::ad1:ff", "2a10:50c0::ad2:ff",
    "2a07:a8c0::", "2a07:a8c1::",
    "2a0d:2a00:1::", "2a0d:2a00:2::",
    "2a07:e340::2",
    "2606:1a40::",
    // clang-format on
};

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> DoHPrefixes() {
  std::vector<std::string> v4, v6;
  unsigned char buf[16];
  for (const char* a : kDoH) {
    if (::inet_pton(AF_INET, a, buf) == 1) {
      v4.emplace_back(a);
    } else if (::inet_pton(AF_INET6, a, buf) == 1) {
      v6.emplace_back(a);
    }
  }
  return {v4, v6};
}

}  // namespace velmora::wfp
