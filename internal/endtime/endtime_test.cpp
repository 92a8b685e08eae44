/*
 * Plays scripted events to the end-of-time machine and compares each answer and phase with a
 * table. Play runs a whole scenario on one Machine, so what a step expects depends on the steps
 * before it. The builder functions leave unused fields at their defaults, because actions are
 * compared field by field. A separate test checks the minute calculation alone, up to the clock's
 * extremes.
 */
#include "internal/endtime/endtime.h"

#include <gtest/gtest.h>

namespace velmora::endtime {
namespace {

using namespace std::chrono_literals;

// Far from the clock's zero, so an expected deadline can't be mistaken for an Until left at
// SysTime{}.
const SysTime T0 = SysTime{} + std::chrono::hours(24 * 365 * 56);

// next counts from T0, not from the step's own time: Allowed(3, -300s) at 1 s means a change 301 s
// ago, hence 0 minutes and no warning.
Input Allowed(int remaining, std::optional<std::chrono::seconds> next = std::nullopt) {
  Input in{.Allowed = true, .Reason = "", .RemainingMin = remaining};
  if (next) in.NextChange = T0 + *next;
  return in;
}
Input Refused(std::string reason = "quota", bool joker = false) {
  return Input{.Allowed = false, .Reason = std::move(reason), .RemainingMin = 0, .Joker = joker};
}

Action Warn(int m) { return Action{.Kind = kWarn, .Minutes = m}; }
Action Show(std::string v, SysTime until, std::string reason = "quota", bool joker = false) {
  return Action{.Kind = kShow, .Variant = std::move(v), .Until = until, .Reason = std::move(reason), .Joker = joker};
}
const Action Hide{.Kind = kHide};
const Action Lock{.Kind = kLock};

// One event fed to the machine at T0 + at.
struct Step {
  // Only Status reads the step's input; the other events pass {}.
  enum What { Status, Tick, Unlock, LockCmd, SessionLock } what;
  std::chrono::seconds at;
  Input in;
  Actions want;
  int phase;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

// A mismatch doesn't stop the run, so later steps may fail only because the machine has already
// diverged. Each time is computed from T0 alone and may go back: one row ticks at 179 s, then gets
// a status at 100 s.
void Play(const Scenario& sc) {
  Machine m;
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const auto& s = sc.steps[i];
    SysTime now = T0 + s.at;
    Actions got;
    switch (s.what) {
      case Step::Status: got = m.OnStatus(now, s.in); break;
      case Step::Tick: got = m.OnTick(now); break;
      case Step::Unlock: got = m.OnSessionUnlocked(now); break;
      case Step::LockCmd: got = m.OnLockCommand(now); break;
      // The call answers with a bool, turned into an action here so that it fits the table's
      // comparison.
      case Step::SessionLock:
        if (m.OnSessionLocked()) got.push_back(Hide);
        break;
    }
    EXPECT_EQ(got, s.want) << sc.name << ", step " << i;
    EXPECT_EQ(m.phase(), s.phase) << sc.name << ", step " << i;
  }
}

TEST(Machine, StateTable) {
  const auto S = Step::Status, K = Step::Tick, U = Step::Unlock, L = Step::LockCmd, SL = Step::SessionLock;
  // Deadlines follow the header's lengths. A refusal at 60 s after an allowed status expects 60 +
  // 120 = 180 s: the tick at 179 s is silent, the one at 180 s gives Hide, then Lock, in that
  // order. A warning takes the nearest threshold not below the minutes left, so 7 gives Warn(10)
  // and 4 gives Warn(5).
  std::vector<Scenario> table = {
      {"warnings once each, forgotten above 10",
       {{S, 0s, Allowed(7), {Warn(10)}, 0},
        {S, 60s, Allowed(6), {}, 0},
        {S, 120s, Allowed(5), {Warn(5)}, 0},
        {S, 180s, Allowed(2), {}, 0},
        {S, 240s, Allowed(1), {Warn(1)}, 0},
        {S, 250s, Allowed(1), {}, 0},
        {S, 260s, Allowed(0), {}, 0},
        {S, 300s, Allowed(40), {}, 0},
        {S, 360s, Allowed(10), {Warn(10)}, 0},
        {S, 420s, Allowed(4), {Warn(5)}, 0}}},
      {"no limit never warns", {{S, 0s, Allowed(-1), {}, 0}, {S, 60s, Allowed(-5), {}, 0}}},
      {"a schedule change in 3 min 10 s counts as 4 minutes", {{S, 0s, Allowed(30, 190s), {Warn(5)}, 0}}},
      {"no limit with a change coming", {{S, 0s, Allowed(-1, 9 * 60s), {Warn(10)}, 0}}},
      {"a change already past leaves 0 minutes, not no limit",
       {{S, 0s, Allowed(-1, -300s), {}, 0}, {S, 1s, Allowed(3, -300s), {}, 0}}},
      {"end, then lock at the deadline",
       {{S, 0s, Allowed(1), {Warn(1)}, 0},
        {S, 60s, Refused("quota", true), {Show("end", T0 + 180s, "quota", true)}, 1},
        {K, 179s, {}, {}, 1},
        {S, 100s, Refused(), {}, 1},
        {U, 101s, {}, {}, 1},
        {L, 102s, {}, {}, 1},
        {K, 180s, {}, {Hide, Lock}, 2},
        {S, 200s, Refused(), {}, 2},
        {K, 201s, {}, {}, 2},
        {L, 202s, {}, {}, 2},
        {U, 300s, {}, {Show("relock", T0 + 330s)}, 3},
        {K, 330s, {}, {Hide, Lock}, 2}}},
      {"first status refused shows relock",
       {{S, 0s, Refused("schedule"), {Show("relock", T0 + 30s, "schedule")}, 3}, {K, 30s, {}, {Hide, Lock}, 2}}},
      {"unlock before any status does nothing", {{U, 0s, {}, {}, 0}, {L, 0s, {}, {}, 0}}},
      {"unlock while refused in phase 0",
       {{S, 0s, Allowed(20), {}, 0}, {S, 10s, Refused(), {Show("end", T0 + 130s)}, 1},
        {SL, 20s, {}, {Hide}, 2}, {U, 40s, {}, {Show("relock", T0 + 70s)}, 3}}},
      {"time granted during the countdown hides and warns",
       {{S, 0s, Allowed(2), {Warn(5)}, 0}, {S, 60s, Refused(), {Show("end", T0 + 180s)}, 1},
        {S, 90s, Allowed(8), {Hide, Warn(10)}, 0}, {K, 400s, {}, {}, 0}}},
      {"allowed after the lock: back to idle with warnings",
       {{S, 0s, Allowed(15), {}, 0}, {S, 60s, Refused(), {Show("end", T0 + 180s)}, 1}, {K, 181s, {}, {Hide, Lock}, 2},
        {S, 300s, Allowed(9), {Warn(10)}, 0}}},
      {"unlock while allowed in phase 2 goes idle",
       {{S, 0s, Allowed(15), {}, 0}, {S, 60s, Refused(), {Show("end", T0 + 180s)}, 1}, {K, 181s, {}, {Hide, Lock}, 2},
        {S, 200s, Allowed(30), {}, 0}, {U, 210s, {}, {}, 0}}},
      {"session locked during relock", {{S, 0s, Refused(), {Show("relock", T0 + 30s)}, 3}, {SL, 5s, {}, {Hide}, 2}, {SL, 6s, {}, {}, 2}}},
      {"lock order while refused does nothing", {{S, 0s, Refused(), {Show("relock", T0 + 30s)}, 3}, {L, 1s, {}, {}, 3}}},
      {"lock order held through allowed statuses",
       {{S, 0s, Allowed(40), {}, 0},
        {L, 10s, {}, {Show("lockcmd", T0 + 70s, "")}, 1},
        {S, 30s, Allowed(39), {}, 1},
        {U, 40s, {}, {}, 1},
        {L, 50s, {}, {}, 1},
        {K, 69s, {}, {}, 1},
        {K, 70s, {}, {Hide, Lock}, 2},
        {S, 130s, Allowed(38), {}, 0}}},
      {"lock order, then refused: the countdown already runs",
       {{S, 0s, Allowed(40), {}, 0}, {L, 0s, {}, {Show("lockcmd", T0 + 60s, "")}, 1}, {S, 5s, Refused("paused"), {}, 1},
        {K, 60s, {}, {Hide, Lock}, 2}}},
  };
  for (const auto& sc : table) Play(sc);
}

// The smaller limit wins: 190 s rounds up to 4 minutes, so 30 becomes 4 while 3 stays 3. A
// negative remaining sets no limit, but a change at or before now still gives 0.
TEST(Input, UntilEnd) {
  struct Case {
    int remaining;
    std::optional<std::chrono::seconds> next;
    int want;
  } cases[] = {
      {30, std::nullopt, 30}, {-1, std::nullopt, -1},  {30, 190s, 4},  {3, 190s, 3},   {-1, 60s, 1},
      {-1, 61s, 2},           {-1, 1s, 1},             {5, 0s, 0},     {-1, -1s, 0},   {-1, -3600s, 0},
      {2, 300s, 2},           {-1, std::chrono::seconds(int64_t(1) << 32), 71582789},
  };
  // Times from the service's messages may lie centuries away, at both ends of the clock.
  Input far{.Allowed = true, .RemainingMin = -1, .NextChange = SysTime::max() - 1h};
  // The gap is nearly 2^64 ns, twice what a signed 64-bit count holds: about 18446736874 s, or
  // 307445614.56 minutes, rounded up.
  EXPECT_EQ(far.UntilEnd(SysTime::min() + 1h), 307445615);
  far.NextChange = SysTime::min() + 1h;
  // The change now lies far in the past; a wrapped nanosecond subtraction would make it look about
  // two hours ahead.
  EXPECT_EQ(far.UntilEnd(SysTime::max() - 1h), 0);
  for (const auto& c : cases) {
    Input in{.Allowed = true, .RemainingMin = c.remaining};
    if (c.next) in.NextChange = T0 + *c.next;
    EXPECT_EQ(in.UntilEnd(T0), c.want) << c.remaining << " " << (c.next ? c.next->count() : -999);
  }
}

}  // namespace
}  // namespace velmora::endtime
