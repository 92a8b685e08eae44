/*
 * Computes the time as an anchor plus the monotonic time elapsed since it was set. SyncServer and
 * Restore set the anchor, and the reading methods differ in how far they let the wall clock shift
 * the result. The mutex guards the anchor and its two flags; Mono reads just members fixed at
 * construction, so it is called with or without the lock.
 */
#include "internal/timekeeper/trusted_clock.h"

#include "internal/common/rfc3339.h"

namespace velmora::timekeeper {

using common::SysTime;

TrustedClock::TrustedClock() : TrustedClock(common::SystemMono(), common::SystemWall()) {}

TrustedClock::TrustedClock(const common::MonoClock& mono, const common::WallClock& sys)
    : mono_(mono), sys_(sys), start_(mono.Now()) {}

std::chrono::nanoseconds TrustedClock::Mono() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(mono_.Now() - start_);
}

void TrustedClock::SyncServer(SysTime t) {
  auto m = Mono();
  std::lock_guard l(mu_);
  anchorTime_ = t;
  anchorMono_ = m;
  anchored_ = true;
  synced_ = true;
}

void TrustedClock::Restore(SysTime t) {
  // A zero time must not set anchored_, or it would block a later Restore.
  if (t == SysTime{}) return;
  auto m = Mono();
  std::lock_guard l(mu_);
  if (anchored_) return;
  anchorTime_ = t;
  anchorMono_ = m;
  anchored_ = true;
}

bool TrustedClock::Synced() const {
  std::lock_guard l(mu_);
  return synced_;
}

SysTime TrustedClock::estimateLocked() const {
  return anchorTime_ + std::chrono::duration_cast<SysTime::duration>(Mono() - anchorMono_);
}

SysTime TrustedClock::ServerNow() const {
  std::lock_guard l(mu_);
  if (!anchored_) return sys_.Now();
  SysTime est = estimateLocked();
  if (synced_) return est;
  // Restored only: the wall clock may move us forward (the PC was off), within the allowance.
  SysTime s = sys_.Now();
  // With an estimate of 18:00, a wall clock at 10:00 next day is exactly 57600 s ahead and is
  // used; at 11:00 the result stays 10:00.
  if (s > est) return s - est <= kForwardAllowance ? s : est + kForwardAllowance;
  return est;
}

SysTime TrustedClock::AnchoredNow() const {
  std::lock_guard l(mu_);
  if (!anchored_) return sys_.Now();
  return estimateLocked();
}

SysTime TrustedClock::UnlockNow() const {
  // Synced and ServerNow each take the non-recursive mutex, so holding it across these calls would
  // deadlock.
  bool synced = Synced();
  SysTime now = ServerNow();
  if (synced) return now;
  SysTime s = sys_.Now();
  return s > now ? s : now;
}

std::unique_ptr<TrustedClock> NewTrustedClock() {
  return std::make_unique<TrustedClock>();
}

void RestoreClock(KV& kv, TrustedClock& clock) {
  auto [value, found, err] = kv.Get(kClockKey);
  if (err || !found) return;
  auto t = common::ParseRFC3339(value);
  if (!t) return;
  clock.Restore(*t);
}

}  // namespace velmora::timekeeper
