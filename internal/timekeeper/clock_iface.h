#pragma once
// What the keeper needs from a clock: the service's "now" and a monotonic reading. A clock that
// keeps a trusted anchor also offers AnchoredNow, which is what gets saved as the trusted time
// (so a saved value never includes the wall clock's forward allowance).
#include <chrono>

#include "internal/common/clock.h"

namespace velmora::timekeeper {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual common::SysTime ServerNow() const = 0;
  virtual std::chrono::nanoseconds Mono() const = 0;
};

class AnchoredClock {
 public:
  virtual ~AnchoredClock() = default;
  virtual common::SysTime AnchoredNow() const = 0;
};

}  // namespace velmora::timekeeper
