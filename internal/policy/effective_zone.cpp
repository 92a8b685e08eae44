#include "internal/policy/effective_zone.h"

#include <cstdio>
#include <exception>

namespace velmora::policy {

using common::SysTime;
using namespace std::chrono;

std::optional<Zone> Zone::Load(std::string_view name) {
  if (name.empty()) return std::nullopt;
  try {
    return Zone(date::locate_zone(name));
  } catch (const std::exception&) {
    // Unknown name, or no zone database on this machine.
    return std::nullopt;
  }
}

Zone Zone::LoadOrUTC(std::string_view name) {
  auto z = Load(name);
  return z ? *z : Zone();
}

Zone Zone::ForPolicy(std::string_view name) {
  if (auto z = Load(name)) return *z;
  return LoadOrUTC("Europe/Paris");
}

std::string Zone::Name() const {
  return z_ ? std::string(z_->name()) : std::string("UTC");
}

date::local_seconds Zone::Local(SysTime t) const {
  auto s = date::floor<seconds>(t);
  if (!z_) return date::local_seconds(s.time_since_epoch());
  return z_->to_local(s);
}

date::local_days Zone::LocalDate(SysTime t) const {
  return date::floor<date::days>(Local(t));
}

std::string Zone::DayText(SysTime t) const {
  return FormatDay(LocalDate(t));
}

unsigned Zone::Weekday(SysTime t) const {
  return date::weekday(LocalDate(t)).c_encoding();
}

int Zone::MinuteOfDay(SysTime t) const {
  auto l = Local(t);
  return int(date::floor<minutes>(l - date::floor<date::days>(l)).count());
}

std::vector<SysTime> Zone::At(date::local_days day, int minute) const {
  date::local_seconds ls = day + minutes(minute);
  if (!z_) return {SysTime(ls.time_since_epoch())};
  auto info = z_->get_info(ls);
  switch (info.result) {
    case date::local_info::unique:
      return {SysTime(ls.time_since_epoch() - info.first.offset)};
    case date::local_info::nonexistent:
      return {SysTime(info.first.end)};
    case date::local_info::ambiguous:
      return {SysTime(ls.time_since_epoch() - info.first.offset),
              SysTime(ls.time_since_epoch() - info.second.offset)};
  }
  return {};
}

std::vector<SysTime> Zone::Changes(SysTime from, SysTime to) const {
  std::vector<SysTime> out;
  if (!z_) return out;
  // Compared in seconds: the last period's end lies so far ahead that it does not fit in
  // nanoseconds.
  const auto last = date::floor<seconds>(to);
  auto info = z_->get_info(date::floor<seconds>(from));
  while (info.end <= last) {
    if (info.end > from) out.push_back(info.end);
    info = z_->get_info(info.end);
  }
  return out;
}

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A run of decimal digits worth at most 999 (leading zeros allowed); nullopt otherwise.
std::optional<int> smallNumber(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::optional<date::local_days> ParseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!allDigits(s.substr(0, 4)) || !allDigits(s.substr(5, 2)) || !allDigits(s.substr(8, 2)))
    return std::nullopt;
  int y = std::stoi(std::string(s.substr(0, 4)));
  unsigned m = unsigned(std::stoi(std::string(s.substr(5, 2))));
  unsigned d = unsigned(std::stoi(std::string(s.substr(8, 2))));
  date::year_month_day ymd{date::year(y), date::month(m), date::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return date::local_days(ymd);
}

std::string FormatDay(date::local_days d) {
  date::year_month_day ymd{d};
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
                        unsigned(ymd.day()));
  return std::string(buf, size_t(n));
}

std::optional<int> ParseHM(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = smallNumber(s.substr(0, colon)), m = smallNumber(s.substr(colon + 1));
  if (!h || !m || *h > 24 || *m > 59 || (*h == 24 && *m != 0)) return std::nullopt;
  return *h * 60 + *m;
}

}  // namespace velmora::policy
