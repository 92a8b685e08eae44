#pragma once
// RFC 3339 texts. Times in messages, events and markers are written in UTC ("Z"); log records
// use local time with its offset and milliseconds. Parsing accepts any offset, "Z" or "z",
// a "T"/"t"/" " separator and any number of fraction digits (kept to nanoseconds).
#include <chrono>
#include <string>
#include <string_view>

#include "internal/common/clock.h"
#include "internal/common/result.h"

namespace velmora::common {

// "2026-12-15T05:06:07Z" (whole seconds, truncated).
std::string FormatRFC3339(SysTime t);
// "2026-12-15T05:06:07.123Z".
std::string FormatRFC3339Milli(SysTime t);
// Local form with an explicit offset: "2026-12-15T06:06:07.123+01:00" (offset in seconds east).
std::string FormatRFC3339MilliOffset(SysTime t, std::chrono::seconds offset);
// Same, for the process's local zone (TZ, else /etc/localtime, else UTC).
std::string FormatRFC3339MilliLocal(SysTime t);

Result<SysTime> ParseRFC3339(std::string_view text);

}  // namespace velmora::common
