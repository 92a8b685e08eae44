#pragma once
// The exchange with the real resolvers: one shared 1.8 s budget, at most three addresses tried in
// order, each UDP attempt given its share of what is left, TCP when the UDP answer is truncated.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/result.h"

namespace velmora::dnsfilter {

constexpr std::chrono::milliseconds kExchangeBudget{1800};
constexpr size_t kMaxUpstreamTries = 3;

// "host:port" for an upstream address: a bare IPv4 address gets ":53", a bare IPv6 address is
// put in brackets with ":53", anything else is used as is.
std::string HostPort(std::string_view addr);

// One network attempt; the real one uses sockets, tests use a fake.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual common::Result<std::vector<uint8_t>> Udp(const std::string& hostport,
                                                   std::span<const uint8_t> query,
                                                   std::chrono::nanoseconds timeout) = 0;
  virtual common::Result<std::vector<uint8_t>> Tcp(const std::string& hostport,
                                                   std::span<const uint8_t> query,
                                                   std::chrono::nanoseconds timeout) = 0;
};

// The dialer over real sockets. Only numeric addresses are dialled: a host name is refused
// rather than resolved, since resolving it would go through the very resolver we replace.
Dialer& SocketDialer();

// Runs the exchange over the list. Answers that do not parse, or whose ID or question differs
// from the query's, count as failed attempts.
common::Result<std::vector<uint8_t>> ExchangeWith(const std::vector<std::string>& upstreams,
                                                  std::span<const uint8_t> query, Dialer& dialer,
                                                  const common::MonoClock& mono);

}  // namespace velmora::dnsfilter
