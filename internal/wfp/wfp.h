#pragma once
// The service's filtering rules: no program but the service reaches a DNS server other than
// the local one (ports 53 and 853), the known encrypted-DNS resolvers are cut on port 443, and
// installed VPN and proxy programs are cut off the network. Everything is persistent and
// carries this program's provider, so it survives restarts and is found again for removal.
#include <string>
#include <utility>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/result.h"

namespace velmora::wfp {

struct Config {
  std::string Self;                    // the service's own executable
  std::vector<std::string> BlockApps;  // VPN and proxy programs
  friend bool operator==(const Config&, const Config&) = default;
};

// At most this many programs are cut off.
inline constexpr size_t kMaxBlockApps = 200;

// The identifiers: one base of our own whose last three bytes carry an index. Never change the
// base: removal by a later version relies on it.
std::string Key(uint32_t index);
inline constexpr uint32_t kProviderIndex = 1;
inline constexpr uint32_t kSublayerIndex = 2;

// Removes everything of ours, then adds the provider, the sublayer, the four rules of each
// layer and one rule per blocked program. Failures of single rules are joined; the others stay.
common::Error Apply(const std::string& self, const std::vector<std::string>& blockApps);
common::Error Apply(const Config& c);
// Deletes every rule of our provider, the fixed rule keys, the sublayer and the provider;
// single deletion failures are ignored. Needs nothing from a running service.
common::Error RemoveAll();
// The number of rules whose provider is ours.
common::Result<int> Count();
// The encrypted-DNS resolvers' addresses, IPv4 then IPv6.
std::pair<std::vector<std::string>, std::vector<std::string>> DoHPrefixes();

}  // namespace velmora::wfp
