#pragma once
// Time is injected: every component that needs "now" takes one of these, so tests move time
// without sleeping. Wall time may jump (the child can change the PC's clock); monotonic time
// only moves forward and is what durations are measured on.
#include <chrono>
#include <mutex>

namespace velmora::common {

using SysTime = std::chrono::system_clock::time_point;   // wall clock, UTC
using MonoTime = std::chrono::steady_clock::time_point;  // monotonic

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
class SystemMonoClock final : public MonoClock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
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
