#pragma once
// Time is injected: every component that needs "now" takes one of these, so tests move time
// without sleeping. Wall time may jump (the child can change the PC's clock); monotonic time
// only moves forward and is what durations are measured on.
#include <chrono>
#include <mutex>

namespace velmora::common {

using SysTime = std::chrono::system_clock::time_point;   // wall clock, UTC
// Monotonic time. The type is steady_clock's, but the system's value comes from a source that
// also counts the time the PC spent asleep (see SystemMonoClock): never mix it with
// steady_clock::now().
using MonoTime = std::chrono::steady_clock::time_point;

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual SysTime Now() const = 0;
};

class MonoClock {
 public:
  virtual ~MonoClock() = default;
  virtual MonoTime Now() const = 0;
};

// The process's real clocks.
class SystemWallClock final : public WallClock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
};
// Time since boot, suspended time included, unaffected by the wall clock (CLOCK_BOOTTIME; on
// Windows the interrupt time, which includes sleep, not the "unbiased" one). steady_clock
// stops while the PC sleeps: a laptop resumed in the morning would believe, once its clock had
// been synced, that it was still last evening, and every interval spanning the night would be
// short by the night.
class SystemMonoClock final : public MonoClock {
 public:
  MonoTime Now() const override;
};

// Shared instances of the real clocks, for wiring.
WallClock& SystemWall();
MonoClock& SystemMono();

// Test clocks: thread-safe, moved by hand.
class FakeWallClock final : public WallClock {
 public:
  explicit FakeWallClock(SysTime t = SysTime{}) : t_(t) {}
  SysTime Now() const override {
    std::lock_guard l(mu_);
    return t_;
  }
  void Set(SysTime t) {
    std::lock_guard l(mu_);
    t_ = t;
  }
  template <class D>
  void Advance(D d) {
    std::lock_guard l(mu_);
    t_ += std::chrono::duration_cast<SysTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  SysTime t_;
};

class FakeMonoClock final : public MonoClock {
 public:
  // Starts away from the epoch so "zero" durations never look like unset times.
  FakeMonoClock() : t_(MonoTime{} + std::chrono::hours(1000)) {}
  MonoTime Now() const override {
    std::lock_guard l(mu_);
    return t_;
  }
  template <class D>
  void Advance(D d) {
    std::lock_guard l(mu_);
    t_ += std::chrono::duration_cast<MonoTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  MonoTime t_;
};

}  // namespace velmora::common
