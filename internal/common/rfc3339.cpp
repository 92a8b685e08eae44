/*
 * Converts between instants and RFC 3339 text. The formatters differ only in the offset and
 * precision they pass to formatWith, which shifts the instant by the offset and splits it into
 * date and time. ParseRFC3339 reads fixed positions up to the seconds, then moves pos over the
 * optional fraction and the zone, checks the ranges and subtracts the offset to get back to UTC.
 */
#include "internal/common/rfc3339.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdio>

namespace velmora::common {
namespace {

using namespace std::chrono;

std::string formatWith(SysTime t, seconds offset, bool millis) {
  auto local = floor<milliseconds>(t) + offset;
  auto day = floor<days>(local);
  date::year_month_day ymd{day};
  // floor puts day at or before local, so the time of day stays within 0 to 24 hours even before
  // 1970: -1 ms gives day -1 and 23:59:59.999.
  date::hh_mm_ss<milliseconds> hms{local - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                        int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out(buf, size_t(n));
  if (millis) {
    std::snprintf(buf, sizeof buf, ".%03d", int(hms.subseconds().count()));
    out += buf;
  }
  if (offset == seconds::zero()) {
    out += 'Z';
  } else {
    long long off = offset.count();
    char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so the divisions work on a positive number: -19800 s gives 19800,
    // then 5 and 30, printed as -05:30.
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(SysTime t) {
  // Whole seconds: truncate toward the past, also before 1970.
  auto s = floor<seconds>(t);
  std::string full = formatWith(s, seconds::zero(), false);
  return full;
}

std::string FormatRFC3339Milli(SysTime t) { return formatWith(t, seconds::zero(), true); }

std::string FormatRFC3339MilliOffset(SysTime t, seconds offset) { return formatWith(t, offset, true); }

std::string FormatRFC3339MilliLocal(SysTime t) {
  seconds offset{0};
  try {
    const date::time_zone* z = date::current_zone();
    offset = z->get_info(time_point_cast<seconds>(t)).offset;
  } catch (...) {
    // If the zone cannot be found, the time is still formatted, in UTC.
    offset = seconds{0};
  }
  return formatWith(t, offset, true);
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  static const Error bad = Error::New("horodatage RFC 3339 invalide");
  int y, mo, d, h, mi, se;
  // The shortest valid text has 20 characters, 19 up to the seconds plus Z. The size test comes
  // before the fixed indexes, which it keeps in bounds.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad;
  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long ns = 0;
    int kept = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (kept < 9) {
        ns = ns * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return bad;
    // Scales a short fraction to nanoseconds: .5 gives 5, then eight zeros make 500000000. Digits
    // after the ninth were read but dropped.
    while (kept < 9) {
      ns *= 10;
      ++kept;
    }
    frac = nanoseconds(ns);
  }
  if (pos >= s.size()) return bad;
  seconds offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad;
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad;
  }
  if (pos != s.size()) return bad;
  date::year_month_day ymd{date::year(y), date::month(unsigned(mo)), date::day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad;
  // The clock counts nanoseconds in 64 bits: years 1678 to 2261 only. Anything beyond would
  // overflow, so it is refused rather than wrapped to a nonsense time.
  if (y < 1678 || y > 2261) return Error::New("horodatage RFC 3339 hors de la plage représentable");
  // Local time minus offset is UTC: 03:00+02:00 gives 01:00. The sum with frac is in nanoseconds,
  // so the year check has to come first.
  auto tp = date::sys_days(ymd) + hours(h) + minutes(mi) + seconds(se);
  return SysTime(duration_cast<SysTime::duration>(tp.time_since_epoch() - offset + frac));
}

}  // namespace velmora::common
