#pragma once
// Allowed hours: whether an instant lies in a child's windows, and when that next changes.
// Windows are local wall-clock times of the policy's zone. Across a daylight-saving change the
// answer follows the wall clock: a boundary that falls in the skipped hour takes effect at the
// change itself, and a boundary in the repeated hour takes effect each time the clock shows it.
#include <optional>
#include <string_view>

#include "internal/common/clock.h"
#include "internal/policy/effective_zone.h"
#include "internal/policy/policy.h"

namespace velmora::timekeeper {

// H:MM or HH:MM to minutes since midnight (24:00 is 1440).
std::optional<int> parseHM(std::string_view text);

// Open when the instant's weekday has no key, or its minute of the day lies in one interval
// [start, end) whose two ends parse.
bool openAt(const policy::Windows& w, const policy::Zone& z, common::SysTime t);

// The first instant after now at which openAt changes, looking up to the end of the eighth day
// after today; nullopt when it does not change in that span (no windows at all, for example).
std::optional<common::SysTime> nextChange(const policy::Windows& w, const policy::Zone& z,
                                          common::SysTime now);

}  // namespace velmora::timekeeper
