#pragma once
// The eye-break counter of the child's interface: after a number of minutes of continuous use
// the interface covers the screen for a few minutes. Used on the tray's thread only.
#include <optional>

#include "internal/common/clock.h"

namespace velmora::comfort {

class Eyes {
 public:
  // One minute of the session, with the period `every` and the break length `length` in
  // minutes. Active minutes count towards a break unless homework mode is on; a pause as long
  // as a break counts as a break. The end of the running break, or none.
  std::optional<common::SysTime> Minute(common::SysTime now, bool active, bool homework, int every, int length);
  // Forgets the count and any running break.
  void Cancel();

 private:
  int cont_ = 0;  // active minutes towards the next break
  int rest_ = 0;  // consecutive inactive minutes
  std::optional<common::SysTime> breakEnd_;
};

// Whole seconds from now to the break's end, when the break is still worth showing: a break
// with 5 seconds or less left would flash and vanish.
std::optional<int> BreakSecs(common::SysTime now, common::SysTime breakEnd);
inline constexpr int kMinBreakSecs = 5;

}  // namespace velmora::comfort
