#include "internal/throttle/throttle.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using velmora::common::FakeMonoClock;
using velmora::throttle::Throttle;

TEST(Throttle, OncePerIntervalPerKey) {
  FakeMonoClock clock;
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

// The wall clock set back a day must not hold a killed interface or a watchdog alert back:
// the system's throttle counts on the monotonic clock, whatever the wall clock says.
TEST(Throttle, TheDefaultClockIsTheMonotonicOne) {
  Throttle t;
  EXPECT_TRUE(t.Allow("ui|1", 1ms));
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(t.Allow("ui|1", 1ms));
  EXPECT_FALSE(t.Allow("ui|1", 1h));
}

TEST(Throttle, AFullTableDropsExpiredKeysFirstAndNeverARecentOne) {
  FakeMonoClock clock;
  Throttle t(clock);
  ASSERT_TRUE(t.Allow("gardien_stopped", 600s));
  clock.Advance(1s);
  // A script resolving thousands of names: short-lived keys fill the table, again and again.
  // Each round's keys have expired by the time the next round fills the table.
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < Throttle::kMaxKeys / 2; ++i)
      t.Allow("blocked|r" + std::to_string(round) + "-" + std::to_string(i) + ".test", 1s);
    EXPECT_LE(t.Size(), Throttle::kMaxKeys);
    clock.Advance(2s);
  }
  EXPECT_FALSE(t.Allow("gardien_stopped", 600s)) << "a key within its interval was forgotten";
}

TEST(Throttle, AFullTableOfLiveKeysDropsTheOldest) {
  FakeMonoClock clock;
  Throttle t(clock);
  ASSERT_TRUE(t.Allow("first", 1h));
  clock.Advance(1s);
  ASSERT_TRUE(t.Allow("second", 1h));
  for (size_t i = 0; i < Throttle::kMaxKeys - 2; ++i) {
    clock.Advance(1ms);
    ASSERT_TRUE(t.Allow("k" + std::to_string(i), 1h));
  }
  ASSERT_EQ(t.Size(), Throttle::kMaxKeys);
  ASSERT_TRUE(t.Allow("overflow", 1h));
  EXPECT_EQ(t.Size(), Throttle::kMaxKeys);
  // Only the oldest went: "second" and the rest are still held.
  EXPECT_FALSE(t.Allow("second", 1h));
  EXPECT_FALSE(t.Allow("k0", 1h));
  EXPECT_TRUE(t.Allow("first", 1h));
}
