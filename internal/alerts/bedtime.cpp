// Bedtime in minutes after midnight. Hours in the policy may be written H:MM, so comparing them
// as texts would put "8:30" after "20:00": a morning window would then count as the evening's
// end and the real evening never would.
#include <optional>

#include "internal/alerts/alerts.h"
#include "internal/comfort/night.h"

namespace velmora::alerts {

namespace {

constexpr int kNoon = comfort::kNoonMin;
// Before this, the night still belongs to yesterday's bedtime.
constexpr int kMorning = 5 * 60;

}  // namespace

std::optional<int> Bedtime(unsigned weekday, const policy::Child& c) {
  // One computation of bedtime for the whole service (status, enforcer, alerts). It depends on
  // the day of the week only, so any date of that weekday will do: 1970-01-04 was a Sunday.
  const date::local_days sunday{date::year{1970} / date::January / 4};
  return comfort::Bedtime(sunday + date::days{weekday % 7}, c);
}

bool AfterBedtime(unsigned weekday, int minuteOfDay, const policy::Child& c) {
  if (minuteOfDay < kMorning) {
    auto b = Bedtime((weekday % 7 + 6) % 7, c);
    return b && *b >= kNoon;
  }
  auto b = Bedtime(weekday, c);
  return b && *b >= kNoon && minuteOfDay >= *b;
}

bool AfterBedtime(const policy::Zone& loc, common::SysTime t, const policy::Child& c) {
  return AfterBedtime(loc.Weekday(t), loc.MinuteOfDay(t), c);
}

}  // namespace velmora::alerts
