#include "internal/throttle/throttle.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using velmora::common::FakeWallClock;
using velmora::throttle::Throttle;

TEST(Throttle, OncePerIntervalPerKey) {
  FakeWallClock clock;
  Throttle t(clock);
  EXPECT_TRUE(t.Allow("clock_changed", 600s));
  EXPECT_FALSE(t.Allow("clock_changed", 600s));
  EXPECT_TRUE(t.Allow("ui|1", 5s));  // keys are independent
  clock.Advance(599s);
  EXPECT_FALSE(t.Allow("clock_changed", 600s));
  clock.Advance(1s);
  EXPECT_TRUE(t.Allow("clock_changed", 600s));
  // A refusal does not move the key's time.
  clock.Advance(300s);
  EXPECT_FALSE(t.Allow("clock_changed", 600s));
  clock.Advance(300s);
  EXPECT_TRUE(t.Allow("clock_changed", 600s));
}

TEST(Throttle, TableIsEmptiedPastItsCap) {
  FakeWallClock clock;
  Throttle t(clock);
  ASSERT_TRUE(t.Allow("first", 1h));
  for (size_t i = 0; i < Throttle::kMaxKeys; ++i) ASSERT_TRUE(t.Allow("k" + std::to_string(i), 1h));
  // 4097 keys are held; the next new key empties the table, so "first" is forgotten.
  ASSERT_TRUE(t.Allow("overflow", 1h));
  EXPECT_TRUE(t.Allow("first", 1h));
}
