#include <string>

#include "cmd/velmora-svc/sessions_enf.h"

namespace velmora::svc {

namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The child's bedtime text, else the latest end among that weekday's windows; empty when
// neither is known. Compared as texts, as the policy writes them.
std::string bedtimeOf(const policy::Child& c, unsigned weekday) {
  if (auto b = trim(c.time.bedtime); !b.empty()) return b;
  auto it = c.time.windows.find(policy::kDayKeys[weekday % 7]);
  if (it == c.time.windows.end()) return {};
  std::string latest;
  for (const auto& iv : it->second) latest = std::max(latest, iv.end);
  return latest;
}

}  // namespace

bool afterBedtime(const LocalTime& now, const policy::Child& c) {
  const std::string t = now.HHMM();
  const unsigned wd = now.loc.Weekday(now.t);
  if (t < "05:00") {
    auto b = bedtimeOf(c, wd + 6);
    return !b.empty() && b >= "12:00";
  }
  auto b = bedtimeOf(c, wd);
  return !b.empty() && t >= b && b >= "12:00";
}

}  // namespace velmora::svc
