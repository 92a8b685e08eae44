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

void Throttle::eraseLocked(table::iterator it) {
  byAge_.erase(it->second.byAge);
  byEnd_.erase(it->second.byEnd);
  last_.erase(it);
}

void Throttle::recordLocked(const std::string& key, entry& e, common::MonoTime now,
                            std::chrono::nanoseconds interval) {
  e.at = now;
  e.byAge = byAge_.emplace(now, &key);
  e.byEnd = byEnd_.emplace(now + interval, &key);
}

void Throttle::makeRoomLocked(common::MonoTime now) {
  // Keys whose interval has passed first: they would be let through anyway, so forgetting them
  // changes no answer.
  while (!byEnd_.empty() && byEnd_.begin()->first <= now) eraseLocked(last_.find(*byEnd_.begin()->second));
  // Then the oldest, until there is room for the new key.
  while (last_.size() >= kMaxKeys && !byAge_.empty()) eraseLocked(last_.find(*byAge_.begin()->second));
}

bool Throttle::Allow(std::string_view key, std::chrono::nanoseconds interval) {
  std::lock_guard lock(mu_);
  const common::MonoTime now = clock_->Now();
  auto it = last_.find(key);
  if (it != last_.end()) {
    if (now - it->second.at < interval) return false;
    byAge_.erase(it->second.byAge);
    byEnd_.erase(it->second.byEnd);
    recordLocked(it->first, it->second, now, interval);
    return true;
  }
  if (last_.size() >= kMaxKeys) makeRoomLocked(now);
  auto added = last_.emplace(std::string(key), entry{}).first;
  recordLocked(added->first, added->second, now, interval);
  return true;
}

}  // namespace velmora::throttle
