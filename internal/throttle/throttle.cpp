#include "internal/throttle/throttle.h"

namespace velmora::throttle {

void Throttle::UseClock(const common::MonoClock& clock) {
  std::lock_guard lock(mu_);
  clock_ = &clock;
}

size_t Throttle::Size() {
  std::lock_guard lock(mu_);
  return last_.size();
}

void Throttle::eraseLocked(std::unordered_map<std::string, entry>::iterator it) {
  byAge_.erase(it->second.byAge);
  last_.erase(it);
}

void Throttle::makeRoomLocked(common::MonoTime now) {
  // Expired keys first: they would be let through anyway, so dropping them is invisible.
  for (auto it = last_.begin(); it != last_.end();) {
    auto next = std::next(it);
    if (now - it->second.at >= it->second.interval) eraseLocked(it);
    it = next;
  }
  // Then the oldest, one at a time, until there is room for the new key.
  while (last_.size() >= kMaxKeys && !byAge_.empty()) eraseLocked(last_.find(byAge_.begin()->second));
}

bool Throttle::Allow(std::string_view key, std::chrono::nanoseconds interval) {
  std::lock_guard lock(mu_);
  const common::MonoTime now = clock_->Now();
  std::string k(key);
  auto it = last_.find(k);
  if (it != last_.end()) {
    if (now - it->second.at < interval) return false;
    byAge_.erase(it->second.byAge);
    it->second.at = now;
    it->second.interval = interval;
    it->second.byAge = byAge_.emplace(now, k);
    return true;
  }
  if (last_.size() >= kMaxKeys) makeRoomLocked(now);
  auto age = byAge_.emplace(now, k);
  last_.emplace(std::move(k), entry{now, interval, age});
  return true;
}

}  // namespace velmora::throttle
