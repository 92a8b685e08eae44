#include "internal/throttle/throttle.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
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

// The table keeps its order in links inside the entries and lends a dropped key's node to the
// next one: checked against a plain model over many random keys, intervals and times. Which
// expired key goes is free (forgetting any changes no answer); a live key goes oldest first.
TEST(Throttle, AnswersLikeAPlainModel) {
  struct model {
    struct key {
      velmora::common::MonoTime at;
      std::chrono::nanoseconds interval;
      uint64_t seq;
    };
    std::map<std::string, key> keys;
    uint64_t seq = 0;
    bool allow(const std::string& k, std::chrono::nanoseconds iv, velmora::common::MonoTime now) {
      auto it = keys.find(k);
      if (it != keys.end() && now - it->second.at < iv) return false;
      if (it == keys.end() && keys.size() >= Throttle::kMaxKeys) {
        auto gone = keys.end();
        for (auto j = keys.begin(); j != keys.end(); ++j) {
          if (now - j->second.at >= j->second.interval) {
            gone = j;
            break;
          }
          if (gone == keys.end() || j->second.seq < gone->second.seq) gone = j;
        }
        keys.erase(gone);
      }
      keys[k] = key{now, iv, seq++};
      return true;
    }
  };
  FakeMonoClock clock;
  Throttle t(clock);
  model m;
  std::mt19937 rng(7);
  const std::chrono::nanoseconds intervals[] = {1s, 5s, 600s, 1h};
  for (int i = 0; i < 20000; ++i) {
    if (rng() % 8 == 0) clock.Advance(std::chrono::milliseconds(rng() % 1500));
    // Each key keeps its interval, as the callers' keys do.
    const unsigned n = rng() % 6000;
    const std::string k = "k" + std::to_string(n);
    const auto iv = intervals[n % 4];
    ASSERT_EQ(t.Allow(k, iv), m.allow(k, iv, clock.Now())) << "step " << i << " key " << k;
  }
  EXPECT_EQ(t.Size(), m.keys.size());
}
