/*
 * Counts session minutes into breaks: a running break is answered first, then an active minute
 * adds to the count and an inactive one to the pause.
 */
#include "internal/comfort/eyes.h"

#include <chrono>

namespace velmora::comfort {

std::optional<common::SysTime> Eyes::Minute(common::SysTime now, bool active, bool homework, int every,
                                             int length) {
  if (every <= 0) {
    Cancel();
    return std::nullopt;
  }
  if (breakEnd_) {
    if (now < *breakEnd_) return breakEnd_;
    // The minute that finds the break over falls through and is counted itself.
    Cancel();
  }
  if (active) {
    rest_ = 0;
    if (homework) return std::nullopt;  // neither counts nor resets
    if (++cont_ >= every) {
      breakEnd_ = now + std::chrono::minutes(length);
      return breakEnd_;
    }
    return std::nullopt;
  }
  // With length 5, the fifth inactive minute in a row clears the count.
  if (++rest_ >= length) cont_ = 0;
  return std::nullopt;
}

void Eyes::Cancel() {
  cont_ = 0;
  rest_ = 0;
  breakEnd_.reset();
}

std::optional<int> BreakSecs(common::SysTime now, common::SysTime breakEnd) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(breakEnd - now).count();
  if (s <= kMinBreakSecs) return std::nullopt;
  return static_cast<int>(s);
}

}  // namespace velmora::comfort
