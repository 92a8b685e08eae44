#include "internal/throttle/throttle.h"

namespace velmora::throttle {

bool Throttle::Allow(std::string_view key, std::chrono::nanoseconds interval) {
  std::lock_guard lock(mu_);
  common::SysTime now = clock_.Now();
  std::string k(key);
  auto it = last_.find(k);
  // A clock set back makes now - last negative, which is "less than interval": the key stays
  // refused until the interval has really passed on the new clock, as the table says.
  if (it != last_.end() && now - it->second < interval) return false;
  if (last_.size() > kMaxKeys) last_.clear();
  last_[std::move(k)] = now;
  return true;
}

}  // namespace velmora::throttle
