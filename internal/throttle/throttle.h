#pragma once
// Per-key rate limiter shared by the service and the child's interface: Allow(key, interval)
// lets a key through at most once per interval. Each caller names its keys and intervals
// ("clock_changed" every 600 s, "ui|<session>" every 5 s, ...).
//
// Intervals are measured on the monotonic clock: the wall clock can be set back a day by the
// child or by a time-sync correction, and every key would then look recent for that day (a
// killed interface not started again, "clock_changed" and "gardien_stopped" dropped).
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/common/clock.h"

namespace velmora::throttle {

class Throttle {
 public:
  // The system's monotonic clock in both programs; tests pass a fake.
  explicit Throttle(const common::MonoClock& clock = common::SystemMono()) : clock_(&clock) {}

  // Replaces the clock before the throttle is used: for an object whose clock is wired after
  // it was built (the service's application object in tests).
  void UseClock(const common::MonoClock& clock);

  // True when the key was never let through, or at least `interval` has passed since the time
  // it last was; the key's time is then set to now. A refused key keeps its old time.
  bool Allow(std::string_view key, std::chrono::nanoseconds interval);

  // The table holds at most this many keys. Keys made from outside input (domains resolved by
  // the child) must not push the others out: when it is full, keys whose interval has passed
  // go first (forgetting them changes no answer), then the oldest ones.
  static constexpr size_t kMaxKeys = 4096;

  size_t Size();

 private:
  // The indexes point at the table's own keys, whose nodes never move: a new key is copied once.
  using index = std::multimap<common::MonoTime, const std::string*>;
  struct entry {
    common::MonoTime at;
    index::iterator byAge, byEnd;
  };
  // Looked up by view, so that a key already in the table is not copied to be found.
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  using table = std::unordered_map<std::string, entry, hash, std::equal_to<>>;
  void makeRoomLocked(common::MonoTime now);
  void eraseLocked(table::iterator it);
  void recordLocked(const std::string& key, entry& e, common::MonoTime now, std::chrono::nanoseconds interval);

  const common::MonoClock* clock_;
  std::mutex mu_;
  table last_;
  // The same keys by the time they were last let through, and by the end of their interval;
  // both soonest first, so making room costs a few steps, not a pass over the table.
  index byAge_, byEnd_;
};

}  // namespace velmora::throttle
