// Any bytes through the whole per-query path, with every decision and with an upstream whose
// answer is the input again (so answers are fuzzed too), over UDP and TCP.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/dnsfilter/dnsfilter.h"
#include "internal/dnsfilter/resolve.h"
#include "internal/dnsfilter/wire.h"

using namespace velmora::dnsfilter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  static const Decision kDecisions[] = {
      {Action::Allow, "", "", ""},
      {Action::Block, "", "adult", "category"},
      {Action::Rewrite, "forcesafesearch.google.com", "", "safesearch"},
      {Action::Rewrite, "bad..target", "", "safesearch"},
  };
  Server s;
  s.Exchange = [&](std::span<const uint8_t>) -> velmora::common::Result<std::vector<uint8_t>> {
    return std::vector<uint8_t>(in.begin(), in.end());
  };
  for (const auto& d : kDecisions) {
    for (bool udp : {true, false}) {
      Resolution r = s.Resolve(in, udp, [&](std::string_view) { return d; });
      if (udp && r.reply.size() > 4096) __builtin_trap();
      if (!r.reply.empty() && !wire::Parse(r.reply) && r.event) __builtin_trap();
    }
  }
  // The UDP readers reuse one Work per slot: what earlier inputs left in it must not change the
  // outcome of this one.
  static Work reused;
  static const velmora::common::FakeWallClock clock{velmora::common::SysTime{}};
  for (const auto& d : {kDecisions[0], kDecisions[1]}) {
    const DecideFunc decide = [&](std::string_view) { return d; };
    for (bool udp : {true, false}) {
      Work fresh;
      const Step a = Begin(in, udp, decide, clock, fresh);
      const Step b = Begin(in, udp, decide, clock, reused);
      if (a != b || fresh.reply != reused.reply || fresh.query != reused.query || fresh.hasEvent != reused.hasEvent ||
          (fresh.hasEvent && fresh.ev.domain != reused.ev.domain))
        __builtin_trap();
    }
  }
  // Upstream answers are matched against the query sent: any bytes on either side.
  static const uint8_t kQuery[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                   1,    'a',  4,    't',  'e', 's', 't', 0, 0, 1, 0, 1};
  (void)wire::SameQuestion(kQuery, in);
  (void)wire::SameQuestion(in, kQuery);
  if (wire::Parse(in) && size >= 12 && ((in[4] << 8) | in[5]) == 1 && !wire::SameQuestion(in, in)) __builtin_trap();
  auto m = wire::Parse(in);
  if (m) {
    std::vector<uint8_t> copy(in.begin(), in.end());
    wire::Truncate(copy, *m, 512);
    if (copy.size() > in.size()) __builtin_trap();
  }
  return 0;
}
