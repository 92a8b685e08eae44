#pragma once
// Marker files of the data directory, through which the service and the watchdog tell each
// other about updates and resolver trouble. A marker holds one RFC 3339 time in UTC; writers
// replace it whole, readers trim white space and treat anything unreadable as absent.
#include <optional>
#include <string_view>

#include "internal/common/clock.h"

namespace velmora::env {

// "updating.now" exists and was modified less than 10 minutes ago.
bool Updating(const common::WallClock& clock = common::SystemWall());
// Writes the current time into "updating.now"; errors ignored.
void MarkUpdating(const common::WallClock& clock = common::SystemWall());

// Writes `since` into "dns.unavailable"; errors ignored.
void SetDNSUnavailable(common::SysTime since);
// Removes "dns.unavailable"; errors ignored.
void ClearDNSUnavailable();
// The time held by "dns.unavailable"; nullopt when missing or unreadable.
std::optional<common::SysTime> DNSUnavailableSince();

// Asks the watchdog for an update check now by creating "check-update.now"; errors ignored.
void RequestUpdateCheck(const common::WallClock& clock = common::SystemWall());
// Removes "check-update.now" and tells whether it was there. The removal itself answers, so
// two readers never both take one request.
bool TakeUpdateCheckRequest();

// A marker's content: trimmed, then an RFC 3339 time; nullopt otherwise.
std::optional<common::SysTime> ParseMarker(std::string_view text);

}  // namespace velmora::env
