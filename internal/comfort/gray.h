#pragma once
// Whether the interface wants the screen in grayscale: in the period before bedtime that the
// service announces, unless the child was given time back after bedtime. Used on the tray's
// thread only.
#include <optional>

#include "internal/common/clock.h"

namespace velmora::comfort {

using MaybeTime = std::optional<common::SysTime>;

// Grayscale from `from` until `to`. A period missing either end wants none: an open-ended
// period would leave the screen grey for good.
bool GrayWanted(common::SysTime now, MaybeTime from, MaybeTime to);

class Gray {
 public:
  // The status's period, bedtime and allowed state at now. When the child goes from not
  // allowed to allowed after bedtime (time granted at night), grayscale is suspended until the
  // period's end.
  bool Want(common::SysTime now, MaybeTime from, MaybeTime to, MaybeTime bedtime, bool allowed);

 private:
  bool prevAllowed_ = false;
  bool known_ = false;
  MaybeTime extendedTo_;
};

}  // namespace velmora::comfort
