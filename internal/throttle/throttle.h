#pragma once
// Per-key rate limiter shared by the service and the child's interface: Allow(key, interval)
// lets a key through at most once per interval. Each caller names its keys and intervals
// ("clock_changed" every 600 s, "ui|<session>" every 5 s, ...).
//
// Intervals are measured on the monotonic clock: the wall clock can be set back a day by the
// child or by a time-sync correction, and every key would then look recent for that day (a
// killed interface not started again, "clock_changed" and "gardien_stopped" dropped).
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/common/clock.h"
#include "internal/common/strhash.h"

namespace velmora::throttle {

class Throttle {
 public:
  // The system's monotonic clock in both programs; tests pass a fake.
  explicit Throttle(const common::MonoClock& clock = common::SystemMono()) : clock_(&clock) {}
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Replaces the clock before the throttle is used: for an object whose clock is wired after
  // it was built (the service's application object in tests).
  void UseClock(const common::MonoClock& clock);

  // True when the key was never let through, or at least `interval` has passed since the time
  // it last was; the key's time is then set to now. A refused key keeps its old time. A key
  // is always asked with the same interval (the callers name their keys by purpose).
  bool Allow(std::string_view key, std::chrono::nanoseconds interval);
  // The same at a time read from Now(): a caller asking about several keys for one event reads
  // the clock once (the DNS side asks for every blocked name the PC resolves).
  bool Allow(std::string_view key, std::chrono::nanoseconds interval, common::MonoTime now);
  common::MonoTime Now() const { return clock_.load(std::memory_order_relaxed)->Now(); }

  // The table holds at most this many keys. Keys made from outside input (domains resolved by
  // the child) must not push the others out: when it is full, keys whose interval has passed
  // go first (forgetting them changes no answer), then the oldest ones.
  static constexpr size_t kMaxKeys = 4096;

  size_t Size();

 private:
  // The DNS side asks for every blocked name, so a full table is the usual case there: the
  // key that goes makes room without any allocation (its node takes the new key), and the
  // order of keys is kept in links inside the entries rather than in separate sorted trees.
  struct entry;
  // Keys in the order they were last let through, oldest first. Times only grow under the
  // lock, so appending keeps the order.
  struct chain {
    entry* first = nullptr;
    entry* last = nullptr;
  };
  struct links {
    entry* prev = nullptr;
    entry* next = nullptr;
  };
  struct entry {
    const std::string* key = nullptr;  // the table's own copy
    common::MonoTime at;
    std::chrono::nanoseconds interval{};
    chain* sameInterval = nullptr;  // the keys with that interval
    links byAge, byInterval;
  };
  // Looked up by view, so that a key already in the table is not copied to be found.
  using table = std::unordered_map<std::string, entry, common::StringHash, std::equal_to<>>;

  static void append(chain& c, links entry::*l, entry& e);
  static void unlink(chain& c, links entry::*l, entry& e);
  void recordLocked(table::iterator it, common::MonoTime now, std::chrono::nanoseconds interval);
  void forgetLocked(entry& e);
  // The key that goes when the table is full: one whose interval has passed, else the oldest.
  entry& victimLocked(common::MonoTime now);

  std::atomic<const common::MonoClock*> clock_;
  std::mutex mu_;
  // The latest time recorded: a time read before another thread's but recorded after it is
  // taken as that one, so the chains stay in order.
  common::MonoTime latest_{};
  table last_;
  chain byAge_;
  // One chain per interval in use: within a chain, the order of the times is the order of the
  // ends of the intervals, so the first key of each chain is the one to test for expiry. The
  // callers use a handful of fixed intervals; a chain goes when its last key does.
  std::map<std::chrono::nanoseconds, chain> byInterval_;
};

}  // namespace velmora::throttle
