#include "internal/common/clock.h"

#include <time.h>

namespace velmora::common {

MonoTime SystemMonoClock::Now() const {
  timespec ts{};
  // Cannot fail: the clock id is valid and ts is writable.
  (void)::clock_gettime(CLOCK_BOOTTIME, &ts);
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                 std::chrono::nanoseconds(ts.tv_nsec)));
}

WallClock& SystemWall() {
  static SystemWallClock c;
  return c;
}

MonoClock& SystemMono() {
  static SystemMonoClock c;
  return c;
}

}  // namespace velmora::common
