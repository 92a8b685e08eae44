/*
 * Checks the night from the bottom up: reading hours, choosing bedtime and wake time from a
 * child's settings, then turning them into instants. The last table runs whole policies through
 * NightFor in UTC and in Europe/Paris, where the two changes of offset show whether local times
 * are resolved on their own dates.
 */
#include "internal/comfort/night.h"

#include <gtest/gtest.h>

#include "internal/common/rfc3339.h"

namespace velmora::comfort {
namespace {

common::SysTime at(std::string_view t) { return common::ParseRFC3339(t).value(); }

// Signs are refused because each part may hold digits only. "21:30:00" splits at its first colon,
// which leaves "30:00" as the minutes, and "8 :30" fails because blanks are trimmed around the
// whole text, not inside it.
TEST(ParseHM, Table) {
  struct Case {
    const char* text;
    std::optional<int> want;
  } cases[] = {
      {"21:30", 1290},   {" 21:30 ", 1290}, {"\t7:05\n", 425}, {"8:30", 510},      {"00:00", 0},
      {"24:00", 1440},   {"24:01", {}},     {"25:00", {}},     {"21:60", {}},      {"21h30", {}},
      {":30", {}},       {"21:", {}},       {"", {}},          {"   ", {}},        {"-1:00", {}},
      {"+8:00", {}},     {"21:30:00", {}},  {"8 :30", {}},     {"99999999999:00", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHM(c.text), c.want) << '"' << c.text << '"';
}

TEST(Bedtime, WindowsCompareAsMinutesNotTexts) {
  policy::Child c;
  // As texts "8:30" sorts after "20:00", so comparing strings would give a bedtime of 510 minutes
  // instead of 1200.
  c.time.windows = {{"tue", {{"7:00", "8:30"}, {"16:00", "20:00"}}}};
  // This date is a Tuesday, matching the "tue" key above; another date would find no windows.
  const auto tue = date::local_days{date::year{2026} / 12 / 15};
  EXPECT_EQ(Bedtime(tue, c), 20 * 60);
  EXPECT_EQ(Wake(tue, c), 7 * 60);
  EXPECT_EQ(Bedtime(tue + date::days(1), c), std::nullopt);  // Wednesday has no key
  EXPECT_EQ(Wake(tue + date::days(1), c), kDefaultWakeMin);
  c.time.bedtime = "9h30";  // set but unreadable: the windows do not stand in for it
  EXPECT_EQ(Bedtime(tue, c), std::nullopt);
}

// The expected instants are in UTC whatever the zone, so a Paris bedtime of 21:30 reads 20:30 in
// winter and 19:30 in summer.
struct NightCase {
  const char* name;
  const char* zone;
  const char* now;
  std::string bedtime;
  policy::Windows windows;
  std::optional<int> lead;
  const char *bed, *grey, *wake;  // null: no night / no grey
};

// Where no lead is given, the expected grey start is 30 minutes before bedtime. Windows ending at
// 11:30 give no night, since that is before noon and the other days have no windows. In spring,
// 06:00 Paris time after the change is 04:00 UTC; six hours added to local midnight would give
// 05:00. In autumn 02:30 happens twice, at 00:30 and 01:30 UTC, and the earlier is expected.
TEST(NightFor, Table) {
  const policy::Windows tueWed{{"tue", {{"07:30", "12:00"}, {"14:00", "20:00"}}},
                               {"wed", {{"08:00", "18:00"}}}};
  const NightCase cases[] = {
      {"bedtime, no windows", "UTC", "2026-12-15T12:00:00Z", "21:30", {}, {},
       "2026-12-15T21:30:00Z", "2026-12-15T21:00:00Z", "2026-12-16T06:00:00Z"},
      {"from the windows", "UTC", "2026-12-15T18:00:00Z", "", tueWed, {},
       "2026-12-15T20:00:00Z", "2026-12-15T19:30:00Z", "2026-12-16T08:00:00Z"},
      {"windows ending in the morning", "UTC", "2026-12-16T12:00:00Z", "", {{"wed", {{"08:00", "11:30"}}}}, {},
       nullptr, nullptr, nullptr},
      {"lead 45", "UTC", "2026-12-15T12:00:00Z", "21:30", {}, 45,
       "2026-12-15T21:30:00Z", "2026-12-15T20:45:00Z", "2026-12-16T06:00:00Z"},
      {"lead 0", "UTC", "2026-12-15T12:00:00Z", "21:30", {}, 0,
       "2026-12-15T21:30:00Z", nullptr, "2026-12-16T06:00:00Z"},
      {"02:00 is last night", "UTC", "2026-12-16T02:00:00Z", "22:00", {}, {},
       "2026-12-15T22:00:00Z", "2026-12-15T21:30:00Z", "2026-12-16T06:00:00Z"},
      {"after the wake time it is tonight", "UTC", "2026-12-16T06:00:00Z", "22:00", {}, {},
       "2026-12-16T22:00:00Z", "2026-12-16T21:30:00Z", "2026-12-17T06:00:00Z"},
      {"unparsable bedtime", "UTC", "2026-12-15T12:00:00Z", "9h30", tueWed, {}, nullptr, nullptr, nullptr},
      {"blanks around the bedtime", "UTC", "2026-12-15T12:00:00Z", " 21:30 ", {}, {},
       "2026-12-15T21:30:00Z", "2026-12-15T21:00:00Z", "2026-12-16T06:00:00Z"},
      {"24:00 is the next midnight", "UTC", "2026-12-15T12:00:00Z", "24:00", {}, {},
       "2026-12-16T00:00:00Z", "2026-12-15T23:30:00Z", "2026-12-16T06:00:00Z"},
      // Europe/Paris moves from +1 to +2 on Sunday 29 March 2026 at 02:00 local.
      {"spring: night into the change", "Europe/Paris", "2026-03-28T12:00:00Z", "21:30", {}, {},
       "2026-03-28T20:30:00Z", "2026-03-28T20:00:00Z", "2026-03-29T04:00:00Z"},
      {"spring: the day of the change", "Europe/Paris", "2026-03-29T12:00:00Z", "21:30", {}, {},
       "2026-03-29T19:30:00Z", "2026-03-29T19:00:00Z", "2026-03-30T04:00:00Z"},
      {"spring: a skipped wake time is the change", "Europe/Paris", "2026-03-28T12:00:00Z", "22:00",
       {{"sun", {{"02:30", "12:00"}}}}, {},
       "2026-03-28T21:00:00Z", "2026-03-28T20:30:00Z", "2026-03-29T01:00:00Z"},
      // And back from +2 to +1 on Sunday 25 October 2026 at 03:00 local.
      {"autumn: night into the change", "Europe/Paris", "2026-10-24T12:00:00Z", "21:30", {}, {},
       "2026-10-24T19:30:00Z", "2026-10-24T19:00:00Z", "2026-10-25T05:00:00Z"},
      {"autumn: the day of the change", "Europe/Paris", "2026-10-25T12:00:00Z", "21:30", {}, {},
       "2026-10-25T20:30:00Z", "2026-10-25T20:00:00Z", "2026-10-26T05:00:00Z"},
      {"autumn: a repeated wake time is the earlier", "Europe/Paris", "2026-10-24T12:00:00Z", "22:00",
       {{"sun", {{"02:30", "12:00"}}}}, {},
       "2026-10-24T20:00:00Z", "2026-10-24T19:30:00Z", "2026-10-25T00:30:00Z"},
      {"autumn: 24:00 before the change", "Europe/Paris", "2026-10-24T12:00:00Z", "24:00", {}, 0,
       "2026-10-24T22:00:00Z", nullptr, "2026-10-25T05:00:00Z"},
  };
  for (const auto& c : cases) {
    policy::Child ch;
    ch.time.bedtime = c.bedtime;
    ch.time.windows = c.windows;
    ch.time.grayscaleBeforeBedMin = c.lead;
    auto zone = policy::Zone::Load(c.zone);
    // A zone that fails to load ends the whole test here, before the optional is dereferenced.
    ASSERT_TRUE(zone.has_value()) << c.zone;
    auto n = NightFor(at(c.now), *zone, ch);
    // A null bed means no night is expected, so the case stops before the fields of an empty
    // result are read.
    if (!c.bed) {
      EXPECT_FALSE(n.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(n.has_value()) << c.name;
    EXPECT_EQ(common::FormatRFC3339(n->bedtime), c.bed) << c.name;
    EXPECT_EQ(common::FormatRFC3339(n->wake), c.wake) << c.name;
    // A missing grey start becomes an empty text on both sides, so an unexpected one fails as
    // surely as a wrong one.
    EXPECT_EQ(n->grayFrom ? common::FormatRFC3339(*n->grayFrom) : "", c.grey ? c.grey : "") << c.name;
  }
}

}  // namespace
}  // namespace velmora::comfort
