#pragma once
// The per-query algorithm, split in two so that the UDP readers answer blocked names at once and
// hand only the queries that need an upstream to the worker threads.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/common/clock.h"
#include "internal/dnsfilter/dnsfilter.h"
#include "internal/dnsfilter/wire.h"

namespace velmora::dnsfilter {

// One query on its way through the filter. Readers reuse one per slot to keep its buffers.
struct Work {
  wire::Message m;
  std::vector<uint8_t> query;  // the query bytes, kept only when an upstream is needed
  std::string name;            // the decided name
  Decision d;
  Event ev;
  bool hasEvent = false;
  size_t limit = 0;  // UDP size limit of the reply, 0 over TCP
  std::vector<uint8_t> reply;
};

enum class Step { Reply, Upstream, Drop };

// Parses, refuses, decides and, for blocks and non-address rewrites, builds the reply.
// Upstream: Finish must run next. Drop: nothing is to be sent.
Step Begin(std::span<const uint8_t> in, bool overUDP, const DecideFunc& decide,
           const common::WallClock& clock, Work& w);
// The rewritten or forwarded answer through the exchange, then Failed and truncation.
void Finish(Work& w, const ExchangeFunc& exchange);

// The forwarded answer from an exchange done elsewhere (the asynchronous forwarder): the
// upstream's message with the client's ID, or SERVFAIL; then Failed and truncation.
void FinishForward(Work& w, common::Result<std::vector<uint8_t>> answer);

// The UDP size limit for a parsed query.
size_t UdpLimit(const wire::Message& q);

}  // namespace velmora::dnsfilter
