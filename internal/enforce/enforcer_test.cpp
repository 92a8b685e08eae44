#include "internal/enforce/enforcer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace velmora::enforce {
namespace {

using std::chrono::seconds;

// One step of a single session (id 7) of child "c": the state seen at `at` seconds after the
// start, and the actions expected.
struct Tick {
  int at;
  bool allowed;
  bool connected = true;
  bool locked = false;
  bool ui = false;
  const char* reason = "quota";
  bool afterBed = false;
  std::vector<Action> want = {};
};

struct Scenario {
  const char* name;
  std::vector<Tick> ticks;
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

const std::vector<Action> kLock{{Lock, 7}};
const std::vector<Action> kLogoff{{Logoff, 7}};

class EnforcerTable : public testing::TestWithParam<Scenario> {};

TEST_P(EnforcerTable, Steps) {
  common::FakeMonoClock mono;
  Enforcer e(mono);
  int t = 0;
  for (const auto& k : GetParam().ticks) {
    mono.Advance(seconds(k.at - t));
    t = k.at;
    Session s{7, "c", k.connected, k.locked, k.ui};
    Infos infos{{"c", Info{k.allowed, k.allowed ? "ok" : k.reason, k.afterBed}}};
    EXPECT_EQ(e.Step({s}, infos), k.want) << "at " << k.at << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnforcerTable,
    testing::Values(
        Scenario{"RunsOutWithUI140",
                 {{0, true, true, false, true},
                  {5, false, true, false, true},
                  {140, false, true, false, true},
                  {144, false, true, false, true},
                  {145, false, true, false, true, "quota", false, kLock},
                  {150, false, true, false, true},
                  {155, false, true, false, true, "quota", false, kLock},
                  {165, false, true, false, true, "quota", false, kLock}}},
        // Out of time from the start: no "ran out" moment seen, so the shorter grace.
        Scenario{"OutWithUIAtStart50",
                 {{0, false, true, false, true},
                  {45, false, true, false, true},
                  {50, false, true, false, true, "quota", false, kLock}}},
        Scenario{"NoUILocksAtOnceEvery10",
                 {{0, true},
                  {5, false, true, false, false, "quota", false, kLock},
                  {10, false},
                  {15, false, true, false, false, "quota", false, kLock},
                  {25, false, true, false, false, "quota", false, kLock}}},
        // Locked, then unlocked by the child while still out of time: 50 s from the unlock.
        Scenario{"UnlockLaterWithUI50",
                 {{0, true, true, false, true},
                  {5, false, true, false, true},
                  {145, false, true, false, true, "quota", false, kLock},
                  {150, false, true, true, true},
                  {200, false, true, false, true},
                  {245, false, true, false, true},
                  {250, false, true, false, true, "quota", false, kLock}}},
        // The re-lock gap holds across a lock and unlock.
        Scenario{"RelockGapAcrossUnlock",
                 {{0, false, true, false, false, "quota", false, kLock},
                  {3, false, true, true},
                  {6, false},
                  {10, false, true, false, false, "quota", false, kLock}}},
        Scenario{"NightLogoffAfter600",
                 {{0, false, true, true, false, "schedule"},
                  {599, false, true, true, false, "schedule"},
                  {600, false, true, true, false, "schedule", false, kLogoff},
                  {605, false, true, true, false, "schedule"},
                  {1204, false, true, true, false, "schedule"},
                  {1205, false, true, true, false, "schedule", false, kLogoff}}},
        Scenario{"BedtimeLogoffWithQuotaReason",
                 {{0, false, true, true, false, "quota", true},
                  {600, false, true, true, false, "quota", true, kLogoff}}},
        Scenario{"QuotaLockedNeverLoggedOff",
                 {{0, false, true, true}, {600, false, true, true}, {6000, false, true, true}}},
        // An unlock restarts the night count.
        Scenario{"UnlockResetsNightCount",
                 {{0, false, true, true, true, "schedule"},
                  {300, false, true, false, true, "schedule"},
                  {305, false, true, true, true, "schedule"},
                  {900, false, true, true, true, "schedule"},
                  {905, false, true, true, true, "schedule", false, kLogoff}}},
        Scenario{"DisconnectedGetsNothing",
                 {{0, false, false}, {100, false, false}, {1000, false, false, true, false, "schedule"}}},
        // Allowed again drops the record: the next stretch starts a fresh grace.
        Scenario{"AllowedAgainForgets",
                 {{0, false, true, false, true},
                  {50, false, true, false, true, "quota", false, kLock},
                  {55, true, true, false, true},
                  {60, false, true, false, true},
                  {195, false, true, false, true},
                  {200, false, true, false, true, "quota", false, kLock}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Enforcer, SessionsWithoutChildOrInfo) {
  common::FakeMonoClock mono;
  Enforcer e(mono);
  // An unfiltered account's session, and a child with no info (treated as allowed).
  std::vector<Session> ss{{1, "", true, false, false}, {2, "x", true, false, false}};
  EXPECT_TRUE(e.Step(ss, {}).empty());
  mono.Advance(seconds(1000));
  EXPECT_TRUE(e.Step(ss, {}).empty());
}

TEST(Enforcer, TwoSessionsOfOneChildShareTheRanOutGrace) {
  common::FakeMonoClock mono;
  Enforcer e(mono);
  std::vector<Session> ss{{1, "c", true, false, true}, {2, "c", true, false, false}};
  EXPECT_TRUE(e.Step(ss, {{"c", {true, "ok", false}}}).empty());
  mono.Advance(seconds(5));
  // Session 2 has no interface: locked now; session 1 waits the 140 s.
  EXPECT_EQ(e.Step(ss, {{"c", {false, "quota", false}}}), (std::vector<Action>{{Lock, 2}}));
  mono.Advance(seconds(140));
  EXPECT_EQ(e.Step(ss, {{"c", {false, "quota", false}}}), (std::vector<Action>{{Lock, 1}, {Lock, 2}}));
}

TEST(Enforcer, VanishedSessionStartsOver) {
  common::FakeMonoClock mono;
  Enforcer e(mono);
  Infos out{{"c", {false, "schedule", false}}};
  EXPECT_TRUE(e.Step({{1, "c", true, true, false}}, out).empty());
  mono.Advance(seconds(300));
  EXPECT_TRUE(e.Step({}, out).empty());  // logged off elsewhere, gone from the list
  mono.Advance(seconds(300));
  // Back with the same id: its locked time counts again from here.
  EXPECT_TRUE(e.Step({{1, "c", true, true, false}}, out).empty());
  mono.Advance(seconds(599));
  EXPECT_TRUE(e.Step({{1, "c", true, true, false}}, out).empty());
  mono.Advance(seconds(1));
  EXPECT_EQ(e.Step({{1, "c", true, true, false}}, out), (std::vector<Action>{{Logoff, 1}}));
}

}  // namespace
}  // namespace velmora::enforce
