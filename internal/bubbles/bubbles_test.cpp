/*
 * Drives the limiter with hand-made monotonic times, so no test sleeps. Scripted steps check how
 * the per-domain wait and the common gap combine, then shortened intervals let thousands of names
 * through, and last several threads compete for a single balloon.
 */
#include "internal/bubbles/bubbles.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::bubbles {
namespace {

using namespace std::chrono_literals;

TEST(Limiter, AllowBlocked) {
  const common::MonoTime t0 = common::MonoTime{} + 1000h;
  struct Step {
    std::chrono::seconds at;
    const char* domain;
    bool want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"gap between domains", {{0s, "a.example", true}, {10s, "b.example", false}, {20s, "b.example", true}}},
      {"per domain",
       {{0s, "a.example", true}, {240s, "a.example", false}, {299s, "a.example", false}, {300s, "a.example", true}}},
      {"per domain waits for the gap too", {{0s, "a.example", true}, {290s, "b.example", true}, {300s, "a.example", false}, {310s, "a.example", true}}},
      {"same domain whatever its form", {{0s, " A.Example. ", true}, {30s, "a.example", false}, {31s, "b.example", true}}},
      {"empty names are refused", {{0s, "", false}, {0s, "  ", false}, {0s, ".", false}, {0s, "a.example", true}}},
      {"a refusal is not counted", {{0s, "a.example", true}, {10s, "b.example", false}, {21s, "b.example", true}}},
  };
  // A fresh limiter per case keeps one script's balloons from refusing the next one's. Within a
  // script the steps share state, so their order matters.
  for (const auto& c : cases) {
    Limiter lim;
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(lim.AllowBlocked(t0 + c.steps[i].at, c.steps[i].domain), c.steps[i].want) << c.name << " " << i;
  }
}

TEST(Limiter, IntervalsAndManyDomains) {
  const common::MonoTime t0 = common::MonoTime{} + 1000h;
  Limiter lim;
  lim.PerDomain = 1min;
  // The names asked one second apart below pass because the refusal is strict: an interval equal
  // to the gap is enough.
  lim.Gap = 1s;
  EXPECT_TRUE(lim.AllowBlocked(t0, "a.example"));
  EXPECT_TRUE(lim.AllowBlocked(t0 + 61s, "a.example"));
  // Beyond the map's size it starts afresh, and keeps answering.
  for (int i = 0; i < 3000; ++i)
    EXPECT_TRUE(lim.AllowBlocked(t0 + 100s + std::chrono::seconds(i), "d" + std::to_string(i) + ".example"));
}

TEST(Limiter, ConcurrentCallersShowOneBalloon) {
  const common::MonoTime t0 = common::MonoTime{} + 1000h;
  Limiter lim;
  std::atomic<int> allowed{0};
  {
    // The threads join when this block closes, so the count is final when it is read.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([&, i] {
        for (int k = 0; k < 100; ++k) allowed += lim.AllowBlocked(t0, "d" + std::to_string(i * 100 + k) + ".example");
      });
  }
  // The 400 names are all different, so only the gap can refuse: the first caller in sets any_,
  // and the others find 0 s elapsed.
  EXPECT_EQ(allowed.load(), 1);
}

}  // namespace
}  // namespace velmora::bubbles
