/*
 * Keeps the retry schedule as a failure count, the next allowed time and the start of the series,
 * and judges how long an outage has lasted.
 */
#include "internal/dnsguard/dnsguard.h"

#include <iterator>

#include "internal/env/markers.h"

namespace velmora::dnsguard {

bool Guard::Failed(common::SysTime now) {
  const bool first = failures_ == 0;
  if (first) since_ = now;
  const size_t last = std::size(kBackoff) - 1;
  // Indexed before the increment: the first failure waits 30 s, the fifth and later ones 600 s.
  const auto delay = kBackoff[static_cast<size_t>(failures_) < last ? static_cast<size_t>(failures_) : last];
  ++failures_;
  next_ = now + delay;
  return first;
}

void Guard::OK() {
  failures_ = 0;
  // Next() reads the epoch value as unset.
  next_ = {};
  since_.reset();
}

bool Stale(std::optional<common::SysTime> since, common::SysTime now) {
  return since.has_value() && now - *since >= kStaleAfter;
}

bool MarkerStale(common::SysTime now) {
  return Stale(env::DNSUnavailableSince(), now);
}

}  // namespace velmora::dnsguard
