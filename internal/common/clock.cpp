#include "internal/common/clock.h"

namespace velmora::common {

WallClock& SystemWall() {
  static SystemWallClock c;
  return c;
}

MonoClock& SystemMono() {
  static SystemMonoClock c;
  return c;
}

}  // namespace velmora::common
