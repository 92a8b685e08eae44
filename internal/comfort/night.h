#pragma once
// The child's night: bedtime, the start of the grey screen before it and the wake time. The
// status sent to the interface and the service's after-bedtime checks both read bedtime from
// here, so they can never disagree about when a child's day ends.
#include <date/date.h>

#include <optional>
#include <string_view>

#include "internal/common/clock.h"
#include "internal/policy/effective_zone.h"
#include "internal/policy/policy.h"

namespace velmora::comfort {

// H:MM or HH:MM with blanks around it ignored: split at the first colon, both parts decimal
// digits, hours 0 to 24 and minutes 0 to 59, hour 24 only as 24:00. The minutes since
// midnight, or nullopt.
std::optional<int> ParseHM(std::string_view text);

// The bedtime of a local day in minutes after its midnight (1440 for "24:00"): the child's own
// bedtime when set, which is then never replaced by the windows even when it does not parse;
// otherwise the latest end among the day's windows. Nullopt when none is known.
std::optional<int> Bedtime(date::local_days day, const policy::Child& c);

// The wake time of a local day in minutes after its midnight: the earliest start among the
// day's windows, 06:00 when there is none.
int Wake(date::local_days day, const policy::Child& c);

// Bedtimes before noon are window ends in the morning, not bedtimes.
inline constexpr int kNoonMin = 12 * 60;
inline constexpr int kDefaultWakeMin = 6 * 60;

struct Night {
  common::SysTime bedtime{};
  std::optional<common::SysTime> grayFrom;  // none when the child's lead is 0 or less
  common::SysTime wake{};
};

// The night that contains now or follows it, in the zone's days: from a bedtime until the next
// morning's wake time it is that night, so at 02:00 it is last night. Bedtime and wake are the
// local wall-clock times of their dates: on a daylight-saving day a skipped local time is the
// instant of the change and a repeated one its earlier instant.
std::optional<Night> NightFor(common::SysTime now, const policy::Zone& zone, const policy::Child& c);

}  // namespace velmora::comfort
