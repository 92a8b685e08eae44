#include <algorithm>
#include <string>

#include "cmd/velmora-svc/status.h"

namespace velmora::svc {

namespace {

using date::days;

unsigned weekdayOf(date::local_days d) {
  return date::weekday(d).c_encoding();
}

const std::vector<policy::Interval>* windowsOf(const policy::Child& c, date::local_days d) {
  auto it = c.time.windows.find(policy::kDayKeys[weekdayOf(d)]);
  return it == c.time.windows.end() ? nullptr : &it->second;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Minutes after midnight of day d's bedtime. A set bedtime that does not parse is not
// replaced by the windows.
std::optional<int> bedtimeMin(const policy::Child& c, date::local_days d) {
  if (auto b = trim(c.time.bedtime); !b.empty()) return policy::ParseHM(b);
  std::optional<int> latest;
  if (const auto* w = windowsOf(c, d)) {
    for (const auto& iv : *w) {
      if (auto m = policy::ParseHM(iv.end)) latest = std::max(latest.value_or(*m), *m);
    }
  }
  return latest;
}

int wakeMin(const policy::Child& c, date::local_days d) {
  std::optional<int> earliest;
  if (const auto* w = windowsOf(c, d)) {
    for (const auto& iv : *w) {
      if (auto m = policy::ParseHM(iv.start)) earliest = std::min(earliest.value_or(*m), *m);
    }
  }
  return earliest.value_or(6 * 60);
}

std::optional<common::SysTime> instant(const policy::Zone& z, date::local_days d, int minute) {
  auto at = z.At(d, minute);
  if (at.empty()) return std::nullopt;
  return at.front();
}

}  // namespace

std::optional<Night> nightFor(const LocalTime& now, const policy::Child& c) {
  const date::local_days today = now.loc.LocalDate(now.t);
  for (int i = -1; i <= 7; ++i) {
    const date::local_days d = today + days(i);
    auto bm = bedtimeMin(c, d);
    if (!bm || *bm < 12 * 60) continue;
    auto bed = instant(now.loc, d, *bm);
    auto wake = instant(now.loc, d + days(1), wakeMin(c, d + days(1)));
    if (!bed || !wake) continue;
    if (now.t >= *wake) continue;
    Night n{*bed, std::nullopt, *wake};
    if (int lead = c.time.GrayLeadMin(); lead > 0) n.grayFrom = *bed - std::chrono::minutes(lead);
    return n;
  }
  return std::nullopt;
}

}  // namespace velmora::svc
