// Bedtime in minutes after midnight. Hours in the policy may be written H:MM, so comparing them
// as texts would put "8:30" after "20:00": a morning window would then count as the evening's
// end and the real evening never would.
#include <algorithm>
#include <optional>

#include "internal/alerts/alerts.h"

namespace velmora::alerts {

namespace {

constexpr int kNoon = 12 * 60;
// Before this, the night still belongs to yesterday's bedtime.
constexpr int kMorning = 5 * 60;

}  // namespace

std::optional<int> Bedtime(unsigned weekday, const policy::Child& c) {
  // ParseHM ignores no blanks; the policy's bedtime may carry some.
  std::string_view b = c.time.bedtime;
  while (!b.empty() && (b.front() == ' ' || b.front() == '\t')) b.remove_prefix(1);
  while (!b.empty() && (b.back() == ' ' || b.back() == '\t')) b.remove_suffix(1);
  // An explicit bedtime that does not parse is not replaced by the windows: the parent set one.
  if (!b.empty()) return policy::ParseHM(b);
  auto it = c.time.windows.find(policy::kDayKeys[weekday % 7]);
  if (it == c.time.windows.end()) return std::nullopt;
  std::optional<int> latest;
  for (const auto& iv : it->second) {
    auto end = policy::ParseHM(iv.end);
    if (end && (!latest || *end > *latest)) latest = end;
  }
  return latest;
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
