#pragma once
// Time zones from the IANA database, as the rules read them: local days, weekdays and minutes
// of the day, and the instants at which a local time occurs. Daylight-saving changes make some
// local times occur twice and others not at all; At() says which instants they are.
#include <date/tz.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/clock.h"

namespace velmora::policy {

class Zone {
 public:
  Zone() = default;  // UTC

  // The named zone, or nullopt when the name is empty or not in the database.
  static std::optional<Zone> Load(std::string_view name);
  // The named zone, UTC when it does not load.
  static Zone LoadOrUTC(std::string_view name);
  // The zone of a policy, the one every reader of days uses (the rules, the time keeper, the
  // run loop): the named zone, else Europe/Paris, else UTC. One fallback everywhere, or
  // between midnight and the fallbacks' offset the quota and the day's overrides would come
  // from different days.
  static Zone ForPolicy(std::string_view name);

  bool IsUTC() const { return z_ == nullptr; }
  std::string Name() const;

  date::local_seconds Local(common::SysTime t) const;
  date::local_days LocalDate(common::SysTime t) const;
  // YYYY-MM-DD of the instant in this zone.
  std::string DayText(common::SysTime t) const;
  // 0 for Sunday to 6 for Saturday.
  unsigned Weekday(common::SysTime t) const;
  // Hour × 60 + minute of the local time.
  int MinuteOfDay(common::SysTime t) const;

  // The instants whose local time is `minute` minutes after the start of `day` (1440 is the
  // next midnight): two when a change of offset makes that local time occur twice, and, when a
  // change skips it, the instant of the change (the first moment after the skipped time).
  std::vector<common::SysTime> At(date::local_days day, int minute) const;
  // The instants in (from, to] at which the zone's offset changes.
  std::vector<common::SysTime> Changes(common::SysTime from, common::SysTime to) const;

 private:
  explicit Zone(const date::time_zone* z) : z_(z) {}
  const date::time_zone* z_ = nullptr;
};

// Strict YYYY-MM-DD with a real calendar date.
std::optional<date::local_days> ParseDay(std::string_view text);
std::string FormatDay(date::local_days d);

// H:MM or HH:MM, hours 0 to 24 and minutes 0 to 59, 24 only as 24:00; the minutes since
// midnight, or nullopt when the text does not parse.
std::optional<int> ParseHM(std::string_view text);

}  // namespace velmora::policy
