#pragma once
// Spaces out the attempts to start the local resolver after it failed, and tells the watchdog
// how long it has been down. Shared by the service and the watchdog.
#include <chrono>
#include <optional>

#include "internal/common/clock.h"

namespace velmora::dnsguard {

// Waits after the 1st, 2nd, ... failure of a series; the last one repeats.
inline constexpr std::chrono::seconds kBackoff[] = {std::chrono::seconds(30), std::chrono::seconds(60),
                                                    std::chrono::seconds(120), std::chrono::seconds(300),
                                                    std::chrono::seconds(600)};

// How long the resolver may stay down before the watchdog steps in.
inline constexpr std::chrono::seconds kStaleAfter{20};

// Not safe for concurrent use: the service drives it from its run loop only.
class Guard {
 public:
  // Records a failure at `now`; true when it starts a new series.
  bool Failed(common::SysTime now);
  // Consecutive failures of the current series.
  int Failures() const { return failures_; }
  // Forgets the series.
  void OK();
  // True while a series is on and `now` is before the next allowed attempt.
  bool TooEarly(common::SysTime now) const { return failures_ > 0 && now < next_; }

  // Time before which no new attempt is made; first failure of the series (unset when none).
  std::optional<common::SysTime> Next() const {
    return next_ == common::SysTime{} ? std::nullopt : std::optional(next_);
  }
  std::optional<common::SysTime> Since() const { return since_; }

 private:
  int failures_ = 0;
  common::SysTime next_{};
  std::optional<common::SysTime> since_;
};

// True when `since` is set and `now` is at least kStaleAfter after it.
bool Stale(std::optional<common::SysTime> since, common::SysTime now);

// The watchdog's question over the data folder's "dns.unavailable" marker.
bool MarkerStale(common::SysTime now);

}  // namespace velmora::dnsguard
