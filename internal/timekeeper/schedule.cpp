#include "internal/timekeeper/schedule.h"

#include <algorithm>
#include <vector>

namespace velmora::timekeeper {

using common::SysTime;

std::optional<int> parseHM(std::string_view text) {
  return policy::ParseHM(text);
}

bool openAt(const policy::Windows& w, const policy::Zone& z, SysTime t) {
  auto it = w.find(policy::kDayKeys[z.Weekday(t)]);
  if (it == w.end()) return true;
  int minute = z.MinuteOfDay(t);
  for (const auto& iv : it->second) {
    auto s = parseHM(iv.start), e = parseHM(iv.end);
    if (s && e && *s <= minute && minute < *e) return true;
  }
  return false;
}

std::optional<SysTime> nextChange(const policy::Windows& w, const policy::Zone& z, SysTime now) {
  const bool open = openAt(w, z, now);
  const date::local_days today = z.LocalDate(now);
  std::vector<SysTime> cand;
  auto add = [&](date::local_days d, int minute) {
    for (auto t : z.At(d, minute)) cand.push_back(t);
  };
  // From the day before today: a change of offset around midnight can bring yesterday's
  // wall-clock times back after now.
  for (int i = -1; i <= 8; ++i) {
    date::local_days d = today + date::days(i);
    if (auto it = w.find(policy::kDayKeys[date::weekday(d).c_encoding()]); it != w.end()) {
      for (const auto& iv : it->second) {
        if (auto s = parseHM(iv.start)) add(d, *s);
        if (auto e = parseHM(iv.end)) add(d, *e);
      }
    }
    add(d, 1440);
  }
  const SysTime horizon = z.At(today + date::days(9), 0).front();
  // At a change of offset the wall clock jumps; that is where a skipped or repeated boundary
  // shows.
  for (auto t : z.Changes(now, horizon)) cand.push_back(t);
  std::sort(cand.begin(), cand.end());
  for (auto t : cand) {
    if (t <= now || t > horizon) continue;
    if (openAt(w, z, t) != open) return t;
  }
  return std::nullopt;
}

}  // namespace velmora::timekeeper
