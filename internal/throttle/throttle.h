#pragma once
// Per-key rate limiter shared by the service and the child's interface: Allow(key, interval)
// lets a key through at most once per interval. Each caller names its keys and intervals
// ("clock_changed" every 600 s, "ui|<session>" every 5 s, ...).
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/common/clock.h"

namespace velmora::throttle {

class Throttle {
 public:
  // The clock is the system wall clock in both programs; tests pass a fake.
  explicit Throttle(const common::WallClock& clock = common::SystemWall()) : clock_(clock) {}

  // True when the key was never let through, or at least `interval` has passed since the time
  // it last was; the key's time is then set to now. A refused key keeps its old time.
  bool Allow(std::string_view key, std::chrono::nanoseconds interval);

  // Beyond this many keys the table is emptied before a new time is recorded, so keys made
  // from outside input (domains, children) cannot grow it without bound.
  static constexpr size_t kMaxKeys = 4096;

 private:
  const common::WallClock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, common::SysTime> last_;
};

}  // namespace velmora::throttle
