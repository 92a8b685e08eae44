#pragma once
// The service's notion of "now", which the child cannot move by changing the PC's clock. It
// anchors to the console's time when the console speaks, and in between advances with the
// monotonic clock. Across restarts it resumes from the trusted time saved in the store; until
// the console is reached again the wall clock may carry it forward by a bounded amount (a night
// with the PC off) but never backward.
#include <chrono>
#include <memory>
#include <mutex>

#include "internal/common/clock.h"
#include "internal/timekeeper/clock_iface.h"
#include "internal/timekeeper/kv.h"

namespace velmora::timekeeper {

// Store key of the saved trusted time (RFC 3339, UTC, whole seconds).
inline constexpr std::string_view kClockKey = "tk.clock";
// How far the wall clock may carry time forward before the first console contact.
inline constexpr std::chrono::seconds kForwardAllowance{57600};

class TrustedClock final : public Clock, public AnchoredClock {
 public:
  // The process's real monotonic and wall clocks.
  TrustedClock();
  // Injected sources; both must outlive the clock.
  TrustedClock(const common::MonoClock& mono, const common::WallClock& sys);

  TrustedClock(const TrustedClock&) = delete;
  TrustedClock& operator=(const TrustedClock&) = delete;

  // Anchors to the console's time; replaces any earlier anchor.
  void SyncServer(common::SysTime t);
  // Anchors to a saved time, only when not anchored yet and t is not the zero time.
  void Restore(common::SysTime t);
  bool Synced() const;

  std::chrono::nanoseconds Mono() const override;
  common::SysTime ServerNow() const override;
  common::SysTime AnchoredNow() const override;
  // For parent codes and uninstall authorisations: once synced the trusted time, before that
  // the later of the trusted time and the wall clock (a code must not be refused because the
  // saved time lags behind).
  common::SysTime UnlockNow() const;

 private:
  common::SysTime estimateLocked() const;

  const common::MonoClock& mono_;
  const common::WallClock& sys_;
  const common::MonoTime start_;

  mutable std::mutex mu_;
  bool anchored_ = false;
  bool synced_ = false;
  common::SysTime anchorTime_{};
  std::chrono::nanoseconds anchorMono_{};
};

// A clock on the process's real sources (the service's one clock).
std::unique_ptr<TrustedClock> NewTrustedClock();

// Restores the clock from "tk.clock" at start-up. A missing, unreadable or malformed value
// leaves it unanchored.
void RestoreClock(KV& kv, TrustedClock& clock);

}  // namespace velmora::timekeeper
