#include "internal/comfort/night.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace velmora::comfort {

namespace {

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A run of decimal digits as a number; nullopt when empty, not all digits, or too long to be
// an hour or a minute (leading zeros are allowed, the value is what counts).
std::optional<int> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
    if (v > 1000) return std::nullopt;  // no overflow on a long run of digits
  }
  return v;
}

const std::vector<policy::Interval>* windowsOf(const policy::Child& c, date::local_days d) {
  auto it = c.time.windows.find(policy::kDayKeys[date::weekday(d).c_encoding()]);
  return it == c.time.windows.end() ? nullptr : &it->second;
}

std::optional<common::SysTime> instant(const policy::Zone& z, date::local_days d, int minute) {
  auto at = z.At(d, minute);  // earliest first; the change itself for a skipped time
  if (at.empty()) return std::nullopt;
  return *std::min_element(at.begin(), at.end());
}

}  // namespace

std::optional<int> ParseHM(std::string_view text) {
  text = trim(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = number(text.substr(0, colon));
  auto m = number(text.substr(colon + 1));
  if (!h || !m || *h > 24 || *m > 59 || (*h == 24 && *m != 0)) return std::nullopt;
  return *h * 60 + *m;
}

std::optional<int> Bedtime(date::local_days day, const policy::Child& c) {
  if (auto b = trim(c.time.bedtime); !b.empty()) return ParseHM(b);
  std::optional<int> latest;
  if (const auto* w = windowsOf(c, day)) {
    for (const auto& iv : *w) {
      if (auto m = ParseHM(iv.end)) latest = std::max(latest.value_or(*m), *m);
    }
  }
  return latest;
}

int Wake(date::local_days day, const policy::Child& c) {
  std::optional<int> earliest;
  if (const auto* w = windowsOf(c, day)) {
    for (const auto& iv : *w) {
      if (auto m = ParseHM(iv.start)) earliest = std::min(earliest.value_or(*m), *m);
    }
  }
  return earliest.value_or(kDefaultWakeMin);
}

std::optional<Night> NightFor(common::SysTime now, const policy::Zone& zone, const policy::Child& c) {
  const date::local_days today = zone.LocalDate(now);
  for (int i = -1; i <= 7; ++i) {
    const date::local_days d = today + date::days(i);
    auto bm = Bedtime(d, c);
    if (!bm || *bm < kNoonMin) continue;
    // Wall-clock times of their own dates, not minutes added to midnight: on a change of
    // offset the latter is an hour off. "24:00" is the next day's midnight.
    auto bed = instant(zone, d, *bm);
    auto wake = instant(zone, d + date::days(1), Wake(d + date::days(1), c));
    if (!bed || !wake) continue;
    if (now >= *wake) continue;
    Night n{*bed, std::nullopt, *wake};
    if (int lead = c.time.GrayLeadMin(); lead > 0) n.grayFrom = *bed - std::chrono::minutes(lead);
    return n;
  }
  return std::nullopt;
}

}  // namespace velmora::comfort
