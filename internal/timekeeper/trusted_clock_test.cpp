/*
 * Drives TrustedClock with fake monotonic and wall clocks, so each test decides separately how
 * much time elapses and what the PC's clock claims. The tests follow the clock's states:
 * unanchored, restored from a saved time, then synced. The last one reaches the restored state
 * through RestoreClock and an in-memory store.
 */
#include "internal/timekeeper/trusted_clock.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/common/rfc3339.h"
#include "internal/timekeeper/test_kv.h"

namespace velmora::timekeeper {
namespace {

using namespace std::chrono_literals;
using common::FakeMonoClock;
using common::FakeWallClock;
using common::SysTime;

SysTime T(const char* s) {
  return *common::ParseRFC3339(s);
}

// Member order matters: the clock keeps references to both fakes and reads mono in its
// constructor, so they must be built before it and destroyed after it.
struct Rig {
  FakeMonoClock mono;
  FakeWallClock wall{T("2026-03-02T18:00:00Z")};
  TrustedClock clock{mono, wall};
};

TEST(TrustedClock, UnanchoredFollowsTheSystemClock) {
  Rig r;
  r.wall.Set(T("2026-03-02T09:00:00Z"));
  EXPECT_FALSE(r.clock.Synced());
  EXPECT_EQ(r.clock.ServerNow(), T("2026-03-02T09:00:00Z"));
  EXPECT_EQ(r.clock.AnchoredNow(), T("2026-03-02T09:00:00Z"));
  EXPECT_EQ(r.clock.UnlockNow(), T("2026-03-02T09:00:00Z"));
  // Only the monotonic source moves here; Mono counts from the clock's construction, hence exactly
  // 90 s.
  r.mono.Advance(90s);
  EXPECT_EQ(r.clock.Mono(), 90s);
}

// Restarted from a saved time: the wall clock at restart and the monotonic time since.
TEST(TrustedClock, RestoredBeforeConsoleContact) {
  struct Case {
    const char* name;
    const char* saved;
    const char* wall;
    std::chrono::seconds elapsed;  // monotonic time after the restore (the wall moves too)
    const char* server;
    const char* anchored;
    const char* unlock;
  } cases[] = {
      {"ten minutes later", "2026-03-02T18:00:00Z", "2026-03-02T18:10:00Z", 0s, "2026-03-02T18:10:00Z",
       "2026-03-02T18:00:00Z", "2026-03-02T18:10:00Z"},
      {"clock set back", "2026-03-02T18:00:00Z", "2026-03-02T12:00:00Z", 300s, "2026-03-02T18:05:00Z",
       "2026-03-02T18:05:00Z", "2026-03-02T18:05:00Z"},
      {"exactly 16 hours ahead", "2026-03-02T18:00:00Z", "2026-03-03T10:00:00Z", 0s, "2026-03-03T10:00:00Z",
       "2026-03-02T18:00:00Z", "2026-03-03T10:00:00Z"},
      // PC off from Monday 18:00 to Wednesday 08:00: capped at Tuesday 10:00, then runs on.
      {"off two days", "2026-03-02T18:00:00Z", "2026-03-04T08:00:00Z", 120s, "2026-03-03T10:02:00Z",
       "2026-03-02T18:02:00Z", "2026-03-04T08:02:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.wall.Set(T(c.wall));
    r.clock.Restore(T(c.saved));
    // Time passes after Restore, so it counts through the anchor. In "off two days" the estimate
    // becomes Monday 18:02 and the wall Wednesday 08:02, 38 hours ahead: ServerNow stops at 18:02
    // plus 16 hours, Tuesday 10:02, while UnlockNow takes the wall as it is.
    r.mono.Advance(c.elapsed);
    r.wall.Advance(c.elapsed);
    EXPECT_FALSE(r.clock.Synced());
    EXPECT_EQ(common::FormatRFC3339(r.clock.ServerNow()), c.server);
    EXPECT_EQ(common::FormatRFC3339(r.clock.AnchoredNow()), c.anchored);
    EXPECT_EQ(common::FormatRFC3339(r.clock.UnlockNow()), c.unlock);
  }
}

TEST(TrustedClock, AfterSyncTheWallClockNoLongerCounts) {
  Rig r;
  // Restoring first shows that a sync replaces a restored anchor; without the sync, this wall time
  // would be capped at 10:00 on 3 March.
  r.clock.Restore(T("2026-03-02T18:00:00Z"));
  r.wall.Set(T("2026-03-04T08:00:00Z"));
  r.clock.SyncServer(T("2026-03-04T08:00:30Z"));
  EXPECT_TRUE(r.clock.Synced());
  // A wall clock years behind, slightly behind and years ahead: none may change any of the three
  // readings.
  for (auto wall : {T("2020-01-01T00:00:00Z"), T("2026-03-04T08:00:00Z"), T("2030-01-01T00:00:00Z")}) {
    r.wall.Set(wall);
    EXPECT_EQ(r.clock.ServerNow(), T("2026-03-04T08:00:30Z"));
    EXPECT_EQ(r.clock.AnchoredNow(), T("2026-03-04T08:00:30Z"));
    EXPECT_EQ(r.clock.UnlockNow(), T("2026-03-04T08:00:30Z"));
  }
  // 08:00:30 plus 61 s of monotonic time gives 08:01:31, although the wall still says 2030.
  r.mono.Advance(61s);
  EXPECT_EQ(r.clock.ServerNow(), T("2026-03-04T08:01:31Z"));
  // A later sync replaces the anchor, even backwards: the console is the authority.
  r.clock.SyncServer(T("2026-03-04T07:00:00Z"));
  EXPECT_EQ(r.clock.ServerNow(), T("2026-03-04T07:00:00Z"));
}

TEST(TrustedClock, RestoreNeverReplacesAnAnchor) {
  Rig r;
  r.clock.SyncServer(T("2026-03-04T08:00:00Z"));
  r.clock.Restore(T("2026-03-01T08:00:00Z"));
  EXPECT_EQ(r.clock.ServerNow(), T("2026-03-04T08:00:00Z"));
  EXPECT_TRUE(r.clock.Synced());

  Rig q;
  // The wall is an hour behind the first saved time, so ServerNow returns the estimate itself; had
  // the second Restore won, it would read 5 March.
  q.wall.Set(T("2026-03-01T08:00:00Z"));
  q.clock.Restore(T("2026-03-01T09:00:00Z"));
  q.clock.Restore(T("2026-03-05T09:00:00Z"));
  EXPECT_EQ(q.clock.ServerNow(), T("2026-03-01T09:00:00Z"));

  // The zero time is no anchor.
  Rig z;
  z.clock.Restore(SysTime{});
  z.clock.Restore(T("2026-03-01T09:00:00Z"));
  // AnchoredNow is read because the rig's wall is 33 hours ahead of this anchor, and ServerNow
  // would add the 16-hour allowance.
  EXPECT_EQ(z.clock.AnchoredNow(), T("2026-03-01T09:00:00Z"));
}

TEST(TrustedClock, RestoreClockFromStore) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool getFails;
    bool anchors;
  } cases[] = {
      {"saved time", "2026-03-02T18:00:00Z", false, true},
      {"saved with offset", "2026-03-02T19:00:00+01:00", false, true},
      {"missing", std::nullopt, false, false},
      {"garbage", "hier soir", false, false},
      {"empty", "", false, false},
      {"store failure", "2026-03-02T18:00:00Z", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Six hours before the saved time, so the reading tells the outcomes apart: 18:00 if anchored,
    // 12:00 if the clock still follows the wall. The value with an offset, 19:00+01:00, is the
    // same instant as 18:00Z.
    r.wall.Set(T("2026-03-02T12:00:00Z"));
    testing::TestKV kv;
    // "missing" leaves the key out, while "empty" stores a value that is found but does not parse.
    if (c.value) kv.m[std::string(kClockKey)] = *c.value;
    if (c.getFails) kv.getErr = common::Errorf("disque");
    RestoreClock(kv, r.clock);
    EXPECT_FALSE(r.clock.Synced());
    EXPECT_EQ(r.clock.ServerNow(), c.anchors ? T("2026-03-02T18:00:00Z") : T("2026-03-02T12:00:00Z"));
  }
}

}  // namespace
}  // namespace velmora::timekeeper
