/*
 * Drives the guard and the staleness check with made-up times, so no test waits on a real clock.
 */
#include <gtest/gtest.h>

#include "internal/dnsguard/dnsguard.h"

namespace velmora::dnsguard {
namespace {

using namespace std::chrono;

TEST(Guard, BackoffAfterEachFailure) {
  const common::SysTime t0 = common::SysTime{} + hours(500000);
  Guard g;
  EXPECT_FALSE(g.TooEarly(t0));
  common::SysTime now = t0;
  // Seven failures against a table of five waits, to show that the last wait repeats.
  const seconds want[] = {30s, 60s, 120s, 300s, 600s, 600s, 600s};
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(g.Failed(now), i == 0) << i;
    EXPECT_EQ(g.Failures(), static_cast<int>(i + 1));
    EXPECT_EQ(g.Since(), t0) << "the series keeps its first failure";
    ASSERT_TRUE(g.Next());
    EXPECT_EQ(*g.Next() - now, want[i]) << i;
    EXPECT_TRUE(g.TooEarly(now + want[i] - 1s));
    // Moves to the exact end of the wait, where an attempt is allowed again because TooEarly
    // compares with a strict less-than.
    now += want[i];
    EXPECT_FALSE(g.TooEarly(now));
  }
  g.OK();
  EXPECT_EQ(g.Failures(), 0);
  EXPECT_FALSE(g.Since());
  EXPECT_FALSE(g.Next());
  EXPECT_TRUE(g.Failed(now)) << "a new series starts after OK";
  EXPECT_EQ(*g.Next() - now, 30s);
}

TEST(Stale, Edges) {
  const common::SysTime now = common::SysTime{} + hours(500000);
  EXPECT_FALSE(Stale(std::nullopt, now));
  EXPECT_FALSE(Stale(now - milliseconds(19900), now));
  EXPECT_TRUE(Stale(now - 20s, now));
  EXPECT_TRUE(Stale(now - 1h, now));
  // A start in the future gives a negative age, which stays below the limit.
  EXPECT_FALSE(Stale(now + 5s, now));
}

}  // namespace
}  // namespace velmora::dnsguard
