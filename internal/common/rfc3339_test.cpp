/*
 * Checks the formatters on one instant and ParseRFC3339 on accepted and refused texts, comparing
 * with times built from std::chrono calendar types.
 */
#include "internal/common/rfc3339.h"

#include <gtest/gtest.h>

using namespace velmora::common;
using namespace std::chrono;

TEST(RFC3339, FormatsUtc) {
  SysTime t = sys_days{year_month_day{year(2026), month(12), day(15)}} + hours(5) + minutes(6) +
              seconds(7) + milliseconds(89);
  EXPECT_EQ(FormatRFC3339(t), "2026-12-15T05:06:07Z");
  EXPECT_EQ(FormatRFC3339Milli(t), "2026-12-15T05:06:07.089Z");
  EXPECT_EQ(FormatRFC3339MilliOffset(t, hours(1)), "2026-12-15T06:06:07.089+01:00");
  // 05:06 UTC less 5 h 30 is 23:36 of the day before, so the date must move too.
  EXPECT_EQ(FormatRFC3339MilliOffset(t, -minutes(330)), "2026-12-14T23:36:07.089-05:30");
  // -1 ms floors to -1 s; rounding toward zero would print 1970-01-01T00:00:00Z.
  EXPECT_EQ(FormatRFC3339(SysTime{} - milliseconds(1)), "1969-12-31T23:59:59Z");
}

TEST(RFC3339, ParsesAnyOffsetAndFraction) {
  SysTime want = sys_days{year_month_day{year(2026), month(3), day(29)}} + hours(1);
  struct Case {
    const char* text;
    SysTime t;
  } cases[] = {
      {"2026-03-29T01:00:00Z", want},
      {"2026-03-29T03:00:00+02:00", want},
      {"2026-03-28T20:30:00-04:30", want},
      {"2026-03-29t01:00:00.5z", want + milliseconds(500)},
      {"2026-03-29T01:00:00.123456789123Z", want + nanoseconds(123456789)},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.t) << c.text;
  }
  // The last two texts are well formed but their years fall outside the supported range; the
  // others break the syntax or a field limit, such as 30 February or hour 24.
  for (const char* bad : {"", "2026-03-29", "2026-03-29T01:00:00", "2026-02-30T01:00:00Z",
                          "2026-03-29T24:00:00Z", "2026-03-29T01:00:00+0200", "2026-03-29T01:00:00Zx",
                          "2026-03-29T01:00:00.Z", "9999-12-31T23:59:59-23:59", "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}
