#include "internal/timekeeper/schedule.h"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <cstdint>

#include "internal/common/rfc3339.h"

namespace velmora::timekeeper {
namespace {

using namespace std::chrono_literals;
using common::SysTime;
using policy::Interval;
using policy::Windows;
using policy::Zone;

SysTime T(const char* s) {
  return *common::ParseRFC3339(s);
}

// Small deterministic generator (the standard distributions differ between libraries).
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  int upTo(int n) { return int(next() % uint64_t(n)); }  // 0 .. n-1
  bool chance(int percent) { return upTo(100) < percent; }
};

std::string hm(int minute, bool shortHour) {
  char buf[16];
  std::snprintf(buf, sizeof buf, shortHour ? "%d:%02d" : "%02d:%02d", minute / 60, minute % 60);
  return buf;
}

std::string randomTime(Rng& r) {
  if (r.chance(4)) return r.chance(50) ? "25:00" : "soir";
  int m;
  if (r.chance(35)) {
    m = 60 + r.upTo(181);  // 01:00 to 04:00, where the offset changes happen
  } else if (r.chance(15)) {
    m = r.chance(50) ? r.upTo(30) : 1410 + r.upTo(31);  // around midnight, 24:00 included
  } else {
    m = r.upTo(1441);
  }
  return hm(m, r.chance(20));
}

Windows randomWindows(Rng& r) {
  Windows w;
  for (const char* key : policy::kDayKeys) {
    if (r.chance(35)) continue;
    auto& list = w[key];
    int n = r.upTo(4);
    for (int i = 0; i < n; ++i) list.push_back({randomTime(r), randomTime(r)});
  }
  return w;
}

// The allowed minutes of each weekday, spelled out minute by minute.
struct Oracle {
  std::array<bool, 7> restricted{};
  std::array<std::bitset<1440>, 7> open{};
  const date::time_zone* tz;

  Oracle(const Windows& w, const std::string& zone) : tz(date::locate_zone(zone)) {
    for (int d = 0; d < 7; ++d) {
      auto it = w.find(policy::kDayKeys[d]);
      if (it == w.end()) continue;
      restricted[size_t(d)] = true;
      for (const auto& iv : it->second) {
        auto s = parseHM(iv.start), e = parseHM(iv.end);
        if (!s || !e) continue;
        for (int m = *s; m < *e && m < 1440; ++m) open[size_t(d)].set(size_t(m));
      }
    }
  }
  bool at(SysTime t) const {
    auto local = date::make_zoned(tz, date::floor<std::chrono::seconds>(t)).get_local_time();
    auto day = date::floor<date::days>(local);
    unsigned wd = date::weekday(day).c_encoding();
    if (!restricted[wd]) return true;
    return open[wd].test(size_t(date::floor<std::chrono::minutes>(local - day).count()));
  }
};

// nextChange and openAt against a scan of every minute up to the end of the eighth day after
// today, over random windows and instants, around both of Paris's changes of offset and in
// zones that change at midnight or by half an hour.
TEST(Schedule, AgreesWithAMinuteByMinuteScan) {
  struct Around {
    const char* zone;
    const char* at;
  } arounds[] = {
      {"Europe/Paris", "2026-03-29T01:00:00Z"},        {"Europe/Paris", "2026-10-25T01:00:00Z"},
      {"Europe/Paris", "2026-07-14T12:00:00Z"},        {"UTC", "2026-01-01T00:00:00Z"},
      {"America/Santiago", "2026-04-05T03:00:00Z"},    {"America/Santiago", "2026-09-06T04:00:00Z"},
      {"Australia/Lord_Howe", "2026-04-04T15:00:00Z"},
  };
  Rng rng{0x5eed'2026'0329'1025ULL};
  int changes = 0;
  for (int trial = 0; trial < 350; ++trial) {
    const auto& a = arounds[size_t(trial) % std::size(arounds)];
    Zone z = *Zone::Load(a.zone);
    Windows w = randomWindows(rng);
    // Often a Sunday interval that ends inside the hour a change skips or repeats.
    if (rng.chance(40)) w["sun"].push_back({hm(rng.upTo(120), false), hm(120 + rng.upTo(60), false)});
    Oracle oracle(w, a.zone);
    // Within three hours or four days either side of the change, on a whole minute or not.
    SysTime now = rng.chance(50) ? T(a.at) - 3h + std::chrono::seconds(rng.upTo(6 * 3600))
                                 : T(a.at) - 96h + std::chrono::seconds(rng.upTo(8 * 24 * 3600));
    if (rng.chance(30)) now = date::floor<std::chrono::minutes>(now);
    if (rng.chance(10)) now += std::chrono::milliseconds(1 + rng.upTo(999));
    SCOPED_TRACE(std::string(a.zone) + " " + common::FormatRFC3339Milli(now));

    const bool open = oracle.at(now);
    ASSERT_EQ(openAt(w, z, now), open);
    const SysTime horizon = z.At(z.LocalDate(now) + date::days(9), 0).front();
    std::optional<SysTime> want;
    for (SysTime t = date::floor<std::chrono::minutes>(now) + 1min; t <= horizon; t += 1min) {
      bool o = oracle.at(t);
      if (trial % 10 == 0) {
        ASSERT_EQ(openAt(w, z, t), o) << common::FormatRFC3339(t);
      }
      if (o != open) {
        want = t;
        break;
      }
    }
    auto got = nextChange(w, z, now);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      ++changes;
      ASSERT_EQ(common::FormatRFC3339(*got), common::FormatRFC3339(*want));
    }
  }
  EXPECT_GT(changes, 175);  // the generator must give the scan something to find
}

// What the wall-clock reading means on the days Paris changes its offset.
TEST(Schedule, DaylightSavingDaysInParis) {
  Zone paris = *Zone::Load("Europe/Paris");
  struct Case {
    const char* name;
    Windows w;
    const char* now;
    bool open;
    std::optional<const char*> next;
  } cases[] = {
      // 02:30 never shows on 29 March: the window opens when the clock jumps to 03:00.
      {"start in the skipped hour",
       {{"sun", {{"02:30", "05:00"}}}},
       "2026-03-29T00:30:00Z",
       false,
       "2026-03-29T01:00:00Z"},
      {"end in the skipped hour",
       {{"sun", {{"01:00", "02:30"}}}},
       "2026-03-29T00:30:00Z",
       true,
       "2026-03-29T01:00:00Z"},
      {"window inside the skipped hour never opens",
       {{"sun", {{"02:10", "02:50"}}}},
       "2026-03-28T23:00:00Z",
       false,
       "2026-03-29T22:00:00Z"},
      // On 25 October 02:00-03:00 happens twice; a window there opens twice.
      {"repeated hour, first pass",
       {{"sun", {{"02:15", "02:45"}}}},
       "2026-10-25T00:20:00Z",
       true,
       "2026-10-25T00:45:00Z"},
      {"repeated hour, between passes",
       {{"sun", {{"02:15", "02:45"}}}},
       "2026-10-25T00:50:00Z",
       false,
       "2026-10-25T01:15:00Z"},
      {"repeated hour, closing after the jump back",
       {{"sun", {{"00:00", "02:30"}}}},
       "2026-10-25T00:40:00Z",
       false,
       "2026-10-25T01:00:00Z"},
      // 23- and 25-hour days still end at local midnight.
      {"short day ends at midnight", {{"sun", {}}}, "2026-03-29T12:00:00Z", false, "2026-03-29T22:00:00Z"},
      {"long day ends at midnight", {{"sun", {}}}, "2026-10-25T12:00:00Z", false, "2026-10-25T23:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openAt(c.w, paris, T(c.now)), c.open);
    auto got = nextChange(c.w, paris, T(c.now));
    ASSERT_EQ(got.has_value(), c.next.has_value());
    if (got) {
      EXPECT_EQ(common::FormatRFC3339(*got), *c.next);
    }
  }
}

}  // namespace
}  // namespace velmora::timekeeper
