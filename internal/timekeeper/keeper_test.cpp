/*
 * Drives Keeper through its public calls and checks both what they return and the JSON record they
 * leave in an in-memory KV. A typical test seeds "tk." plus a child id with a hand-written record,
 * sets or moves a clock, calls the keeper and decodes the stored record again. Because records are
 * seeded after the keeper is built, these tests rely on a child being loaded at its first use, and
 * on an old day being closed by the next call rather than by a timer. Until SetPolicy names a
 * zone, the expected days are Paris days.
 */
#include "internal/timekeeper/keeper.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/common/json.h"
#include "internal/common/rfc3339.h"
#include "internal/policy/effective.h"
#include "internal/timekeeper/test_kv.h"
#include "internal/timekeeper/trusted_clock.h"

namespace velmora::timekeeper {
namespace {

using namespace std::chrono_literals;
using common::SysTime;

// Dereferences the parse result unchecked, so the argument must be a valid RFC 3339 literal.
SysTime T(const char* s) {
  return *common::ParseRFC3339(s);
}

// A clock without an anchor, moved by hand.
class ManualClock final : public Clock {
 public:
  // Locked because the concurrency test moves the clock from one thread while others read it.
  SysTime ServerNow() const override {
    std::lock_guard l(mu);
    return now;
  }
  // Monotonic time stands still here; in tests with this clock, time passes solely through changes
  // to now.
  std::chrono::nanoseconds Mono() const override { return {}; }
  // The next minute: the minute work runs once a minute, and a minute counts once.
  void NextMinute() {
    std::lock_guard l(mu);
    now += std::chrono::minutes(1);
  }
  // Mutable so that the const ServerNow can lock it. Tests that assign now directly skip the lock,
  // which holds as long as no second thread is running.
  mutable std::mutex mu;
  SysTime now;
};

// Uses EXPECT rather than ASSERT because a gtest ASSERT cannot be used in a function that returns
// a value; after a decode failure the test goes on with whatever was filled in.
policy::Child Kid(const char* json) {
  policy::Child c;
  auto err = common::DecodeJson(json, c);
  EXPECT_FALSE(err) << err.Text();
  return c;
}

policy::Policy Pol(const char* json) {
  policy::Policy p;
  auto err = policy::DecodePolicy(json, p);
  EXPECT_FALSE(err) << err.Text();
  return p;
}

// Member order matters: the keeper takes clock and kv at construction, so both must be declared
// before it, and they outlive it on destruction. The constructor body sets the time after the
// keeper exists, so a test's time and seeded records take effect from the first call.
struct Rig {
  ManualClock clock;
  testing::TestKV kv;
  Keeper keeper{clock, kv};
  explicit Rig(const char* now = "2026-03-02T10:00:00+01:00") { clock.now = T(now); }
  // Reads the store, not the keeper's memory, so it shows what a restart would find. The at() call
  // throws if no record was ever written for the id.
  state record(const std::string& id) {
    state s;
    EXPECT_FALSE(DecodeState(kv.m.at("tk." + id), s));
    return s;
  }
};

// 2026-03-02 is a Monday; Paris is UTC+1 until 29 March.
TEST(Keeper, RollOverCarriesTheLastDayIntoTheBank) {
  // The expected bank is the old bank plus max(0, quota - used - elsewhere), then cut to bank_max.
  // For "adds to the bank" that is 12 + (60 - 50) = 22; for "50 left, capped" it is 0 + 50, cut to
  // 30. The cap is applied even when the closed day adds nothing, so a bank of 40 without a quota
  // drops to 30.
  struct Case {
    const char* name;
    const char* stored;
    const char* now;
    int64_t bank;
    // The day expected in the record afterwards; rows whose clock is not on 3 March override it.
    const char* day = "2026-03-03";
  } cases[] = {
      {"15 left", R"({"day":"2026-03-02","used":45,"bank":0,"cfg":{"quota":{"weekday":60},"bank_max":30}})",
       "2026-03-03T08:00:00+01:00", 15},
      {"50 left, capped",
       R"({"day":"2026-03-02","used":10,"bank":0,"cfg":{"quota":{"weekday":60},"bank_max":30}})",
       "2026-03-03T08:00:00+01:00", 30},
      {"adds to the bank",
       R"({"day":"2026-03-02","used":50,"bank":12,"cfg":{"quota":{"weekday":60},"bank_max":30}})",
       "2026-03-03T08:00:00+01:00", 22},
      {"time elsewhere counts",
       R"({"day":"2026-03-02","used":30,"elsewhere":25,"cfg":{"quota":{"weekday":60},"bank_max":30}})",
       "2026-03-03T08:00:00+01:00", 5},
      {"overused adds nothing",
       R"({"day":"2026-03-02","used":70,"bank":3,"cfg":{"quota":{"weekday":60},"bank_max":30}})",
       "2026-03-03T08:00:00+01:00", 3},
      {"cap 0 empties the bank",
       R"({"day":"2026-03-02","used":0,"bank":20,"cfg":{"quota":{"weekday":60},"bank_max":0}})",
       "2026-03-03T08:00:00+01:00", 0},
      {"no quota, cap still applies",
       R"({"day":"2026-03-02","bank":40,"cfg":{"quota":{"weekday":null},"bank_max":30}})",
       "2026-03-03T08:00:00+01:00", 30},
      // Saturday closes with the weekend quota.
      {"weekend quota",
       R"({"day":"2026-03-07","used":100,"cfg":{"quota":{"weekday":60,"weekend":120},"bank_max":60}})",
       "2026-03-08T08:00:00+01:00", 20, "2026-03-08"},
      // PC off Tuesday and Wednesday: only Monday feeds the bank.
      {"days off add nothing",
       R"({"day":"2026-03-02","used":50,"cfg":{"quota":{"weekday":60},"bank_max":100}})",
       "2026-03-05T08:00:00+01:00", 10, "2026-03-05"},
      // The day changes at local midnight, not at UTC midnight.
      {"still the same local day",
       R"({"day":"2026-03-02","used":50,"cfg":{"quota":{"weekday":60},"bank_max":100}})",
       "2026-03-02T23:59:00+01:00", 0, "2026-03-02"},
      {"just after local midnight",
       R"({"day":"2026-03-02","used":50,"cfg":{"quota":{"weekday":60},"bank_max":100}})",
       "2026-03-02T23:00:00Z", 10},
      // Days of 23 and 25 hours end at local midnight too.
      {"short day not over",
       R"({"day":"2026-03-29","used":50,"cfg":{"quota":{"weekend":60},"bank_max":100}})",
       "2026-03-29T21:59:00Z", 0, "2026-03-29"},
      {"short day over", R"({"day":"2026-03-29","used":50,"cfg":{"quota":{"weekend":60},"bank_max":100}})",
       "2026-03-29T22:00:00Z", 10, "2026-03-30"},
      {"long day not over", R"({"day":"2026-10-25","used":50,"cfg":{"quota":{"weekend":60},"bank_max":100}})",
       "2026-10-25T22:59:00Z", 0, "2026-10-25"},
      {"long day over", R"({"day":"2026-10-25","used":50,"cfg":{"quota":{"weekend":60},"bank_max":100}})",
       "2026-10-25T23:00:00Z", 10, "2026-10-26"},
      // A day that is no date would compare after today as text and never close: it closes
      // now, with nothing to carry over.
      {"damaged day text",
       R"({"day":"2026-3-2","used":0,"bank":5,"cfg":{"quota":{"weekday":60},"bank_max":30}})",
       "2026-03-03T08:00:00+01:00", 5},
      {"day text that is no date",
       R"({"day":"2026-99-99","used":0,"bank":5,"cfg":{"quota":{"weekday":60},"bank_max":30}})",
       "2026-03-03T08:00:00+01:00", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, since a keeper that already holds "k" in memory would not pick up
    // the next seeded record.
    Rig r(c.now);
    r.kv.m["tk.k"] = c.stored;
    // Bank has to come before record: this call closes the old day and stores the result that the
    // next lines read.
    EXPECT_EQ(r.keeper.Bank("k"), c.bank);
    state s = r.record("k");
    EXPECT_EQ(s.day, c.day);
  }
}

TEST(Keeper, NewDayClearsTheCountersButKeepsJokerAndRules) {
  Rig r("2026-03-03T08:00:00+01:00");
  r.kv.m["tk.k"] =
      R"({"day":"2026-03-02","used":50,"free":7,"elsewhere":3,"bank":1,"bank_used":4,)"
      R"("extra":[{"ref":"x","min":5}],"joker_day":"2026-03-02","cfg":{"quota":{"weekday":60},"bank_max":30,"joker_min":15,"known":true}})";
  // With counted false the Tick still closes the old day and stores the new one, but adds no
  // minute, so the counters can be expected at zero.
  r.keeper.Tick("k", false, false);
  state s = r.record("k");
  EXPECT_EQ(s.day, "2026-03-03");
  EXPECT_EQ(s.used + s.free + s.elsewhere + s.bankUsed, 0);
  EXPECT_TRUE(s.extra.empty());
  // 60 - 50 used - 3 elsewhere leaves 7, and 1 was banked before. The 7 free minutes are not
  // deducted, and neither the extra grant nor bank_used enters the sum.
  EXPECT_EQ(s.bank, 8);
  // The joker day may stay because it is a date compared with today: once the day has changed, it
  // no longer blocks the joker.
  EXPECT_EQ(s.jokerDay, "2026-03-02");
  EXPECT_EQ(s.cfg.jokerMin, 15);
  EXPECT_TRUE(s.cfg.known);
}

// A record one day ahead is not rolled back to today, so a small step back of the clock over
// midnight loses no counts. Used goes from 20 to 21, the second Tick lands in free, and the bank
// stays at 9 because no day was closed.
TEST(Keeper, ARecordDatedTomorrowKeepsCounting) {
  Rig r("2026-03-02T10:00:00+01:00");
  r.kv.m["tk.k"] = R"({"day":"2026-03-03","used":20,"bank":9,"cfg":{"quota":{"weekday":60},"bank_max":30}})";
  r.keeper.Tick("k", true, false);
  // Without this step the second Tick would fall in a minute already counted and add nothing.
  r.clock.NextMinute();
  r.keeper.Tick("k", true, true);
  state s = r.record("k");
  EXPECT_EQ(s.day, "2026-03-03");
  EXPECT_EQ(s.used, 21);
  EXPECT_EQ(s.free, 1);
  EXPECT_EQ(s.bank, 9);
}

TEST(Keeper, TickCountsUsedOrFreeMinutes) {
  Rig r;
  // The last pair shows that free has no effect when counted is false: of four Ticks, two go to
  // used, one to free and one nowhere.
  for (auto [counted, free] : {std::pair{true, false}, {true, false}, {true, true}, {false, true}}) {
    r.keeper.Tick("k", counted, free);
    r.clock.NextMinute();
  }
  state s = r.record("k");
  EXPECT_EQ(s.day, "2026-03-02");
  EXPECT_EQ(s.used, 2);
  EXPECT_EQ(s.free, 1);
}

// A service restarted twenty times within two minutes counts each minute once: the minute
// counted last is kept with the day record, across restarts.
TEST(Keeper, AMinuteCountsOnceAcrossRestarts) {
  ManualClock clock;
  clock.now = T("2026-03-02T10:00:05+01:00");
  testing::TestKV kv;
  for (int i = 0; i < 20; ++i) {
    // A new keeper on each pass has no memory of the last one; what it knows about counted minutes
    // comes from kv.
    Keeper k(clock, kv);
    // Alternating the free flag shows that used and free share one count per minute. The passes
    // that count are i = 0 at 10:00:05 and i = 10 at 10:01:05; the others find their minute
    // already taken.
    k.Tick("k", true, i % 2 == 0);
    clock.now += 6s;  // 10:00:05 to 10:01:59
  }
  state s;
  ASSERT_FALSE(DecodeState(kv.m.at("tk.k"), s));
  EXPECT_EQ(s.used + s.free, 2);  // 10:00 and 10:01
  // Stored in UTC and cut to the minute, so 10:01 in Paris reads 09:01:00Z.
  EXPECT_EQ(s.counted, "2026-03-02T09:01:00Z");
}

// A wrong date at first start (a BIOS set years ahead) must not freeze the counters until
// that date: a later day is kept for one day only.
TEST(Keeper, ARecordDatedFarAheadRollsOverToToday) {
  Rig r("2026-03-02T10:00:00+01:00");
  r.kv.m["tk.k"] = R"({"day":"2036-01-01","used":50,"bank":9,"cfg":{"quota":{"weekday":60},"bank_max":30}})";
  r.keeper.Tick("k", true, false);
  state s = r.record("k");
  EXPECT_EQ(s.day, "2026-03-02");
  // The 50 minutes of the future day are dropped, and the 1 is this Tick alone.
  EXPECT_EQ(s.used, 1);
  EXPECT_EQ(s.bank, 9);  // a day that has not come feeds no bank

  // Two days ahead is already too far.
  r.kv.m["tk.j"] = R"({"day":"2026-03-04","used":50,"cfg":{"quota":{"weekday":60}}})";
  // Seeding "tk.j" this late works because the keeper has not been asked for j before this call.
  r.keeper.Tick("j", false, false);
  EXPECT_EQ(r.record("j").day, "2026-03-02");
}

TEST(Keeper, TickSavesTheAnchoredTime) {
  common::FakeMonoClock mono;
  common::FakeWallClock wall(T("2026-03-02T19:00:00Z"));
  TrustedClock clock(mono, wall);
  // Puts the restored time one hour behind the wall clock, so the two can be told apart in the
  // results below.
  clock.Restore(T("2026-03-02T18:00:00Z"));
  testing::TestKV kv;
  Keeper k(clock, kv);
  // Both clocks move by the same 60 seconds, which keeps the gap at exactly one hour.
  mono.Advance(60s);
  wall.Advance(60s);
  k.Tick("k", true, false);
  // The wall clock is an hour ahead; what is saved leaves that allowance out.
  EXPECT_EQ(kv.m.at("tk.clock"), "2026-03-02T18:01:00Z");
  // ServerNow does follow the wall clock here: 19:00 plus the minute, against the 18:01 that was
  // saved.
  EXPECT_EQ(clock.ServerNow(), T("2026-03-02T19:01:00Z"));

  // A clock without an anchor saves its ServerNow.
  Rig r("2026-03-02T10:00:00.750+01:00");
  // A Tick that counts nothing still saves the time, written in UTC with the 750 ms cut off.
  r.keeper.Tick("k", false, false);
  EXPECT_EQ(r.kv.m.at("tk.clock"), "2026-03-02T09:00:00Z");
}

TEST(Keeper, StorageErrorsAreRememberedNotFatal) {
  Rig r;
  EXPECT_FALSE(r.keeper.Err());
  r.kv.putErr = common::Errorf("plein");
  // Limits the put error to the clock key, so the counter write of the same Tick succeeds and the
  // record shows 1.
  r.kv.failPutKey = "tk.clock";
  r.keeper.Tick("k", true, false);
  EXPECT_EQ(r.keeper.Err().Text(), "écriture de l'heure de confiance : plein");
  EXPECT_EQ(r.record("k").used, 1);

  // With no key named, the counter write fails too, and Err now reports that newer failure instead
  // of the earlier one.
  r.kv.failPutKey.clear();
  r.clock.NextMinute();
  r.keeper.Tick("k", true, false);
  EXPECT_EQ(r.keeper.Err().Text(), "écriture du compteur de k : plein");
  r.kv.putErr = {};
  r.clock.NextMinute();
  // The second minute was counted in memory although its write failed. This Tick stores the whole
  // record again, so 1 jumps to 3 in the store.
  r.keeper.Tick("k", true, false);
  EXPECT_EQ(r.record("k").used, 3);  // memory stayed authoritative

  r.kv.m["tk.j"] = "{";
  r.keeper.Tick("j", true, false);
  EXPECT_EQ(r.record("j").used, 1);  // an undecodable record starts afresh

  // A second rig is needed because the first keeper already holds k in memory and would not read
  // it again.
  Rig g;
  g.kv.getErr = common::Errorf("illisible");
  g.kv.m["tk.k"] = R"({"day":"2026-03-02","used":30})";
  // When the read fails, the keeper goes on from an empty record and stores that, so the result is
  // 1 and not 31.
  g.keeper.Tick("k", true, false);
  EXPECT_EQ(g.keeper.Err().Text(), "lecture du compteur de k : illisible");
  g.kv.getErr = {};
  EXPECT_EQ(g.record("k").used, 1);
}

TEST(Keeper, AddMinutes) {
  // A grant is taken for 1 to 1440 minutes, for an empty day or today's date, and with a ref not
  // yet granted today. A refused call does not use up its ref: "r2" is turned down three times and
  // then accepted. An empty ref is not checked for repeats.
  struct Case {
    const char* name;
    const char* ref;
    int64_t minutes;
    const char* day;
    bool ok;
  } cases[] = {
      {"plain", "r1", 30, "", true},
      {"zero", "r2", 0, "", false},
      {"negative", "r2", -5, "", false},
      {"too many", "r2", 1441, "", false},
      {"a whole day", "r2", 1440, "", true},
      {"today given", "r3", 10, "2026-03-02", true},
      {"yesterday", "r4", 10, "2026-03-01", false},
      {"ref already granted", "r1", 10, "", false},
      {"empty ref", "", 10, "", true},
      {"empty ref again", "", 10, "", true},
  };
  // One rig serves all rows, so their order matters: "ref already granted" relies on "r1" from the
  // first row.
  Rig r;
  int64_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.keeper.AddMinutes("k", c.ref, c.minutes, c.day), c.ok);
    if (c.ok) total += c.minutes;
  }
  int64_t sum = 0;
  for (const auto& e : r.record("k").extra) sum += e.min;
  // Accepted grants add up to 30 + 1440 + 10 + 10 + 10 = 1500, so a refused row that left a trace
  // would show here.
  EXPECT_EQ(sum, total);
  // The next day the grants are gone and a ref can be used again.
  r.clock.now += 24h;
  // This call first rolls the record over to the new day, which clears the grants, and then adds
  // its own.
  EXPECT_TRUE(r.keeper.AddMinutes("k", "r1", 5, ""));
  r.keeper.AddOffline("k", 7);
  // AddOffline stores its minutes as a grant with an empty ref, so repeated calls would add up.
  // Grants keep the order in which they were made.
  EXPECT_EQ(r.record("k").extra, (std::vector<Extra>{{"r1", 5}, {"", 7}}));
}

// Builds a child with 15 + 5 bonus minutes on 2 March and a 99-minute bonus for the day before,
// which must not count. The extra text goes in right after the time object, so it has to start
// with a comma.
policy::Child Timed(int weekday, const char* extra = "") {
  std::string j =
      R"({"child_id":"k","time":{"quota_min":{"weekday":)" + std::to_string(weekday) +
      R"(,"weekend":200},"bank_max_min":30,"joker_min":20,"bonus":[)"
      R"({"id":"B","date":"2026-03-02","minutes":15},{"id":"old","date":"2026-03-01","minutes":99},)"
      R"({"date":"2026-03-02","minutes":5}]})" +
      std::string(extra) + "}";
  return Kid(j.c_str());
}

TEST(Keeper, AllowanceCountsEachGrantOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> grants;  // ref, minutes
    int64_t remaining;
  } cases[] = {
      {"quota and today's bonuses", {}, 60 + 15 + 5},
      {"extra with the bonus ref counts once", {{"B", 15}}, 80},
      {"other refs add", {{"C", 10}}, 90},
      // A grant without a ref is its own grant even beside a bonus without an id.
      {"empty ref still counts", {{"", 10}}, 90},
      {"yesterday's bonus id does not match", {{"old", 10}}, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Granting "B" succeeds because this keeper has not yet seen the child's bonuses. The overlap
    // is settled later, when Status computes the allowance and counts a ref that matches one of
    // today's bonus ids once.
    for (auto [ref, m] : c.grants) ASSERT_TRUE(r.keeper.AddMinutes("k", ref, m, ""));
    EXPECT_EQ(r.keeper.Status(Timed(60)).remainingMin, c.remaining);
  }
}

TEST(Keeper, BankJokerAndSharedTime) {
  Rig r;
  r.kv.m["tk.k"] =
      R"({"day":"2026-03-02","used":60,"bank":4,"cfg":{"quota":{"weekday":60},"bank_max":30,"joker_min":20}})";
  auto kid = Timed(60);
  // 60 quota + 20 bonus - 60 used. The 4 banked minutes are not part of the remaining time until
  // UseBank moves them.
  EXPECT_EQ(r.keeper.Status(kid).remainingMin, 20);
  EXPECT_EQ(r.keeper.UseBank("k", 0), 0);
  EXPECT_EQ(r.keeper.UseBank("k", -3), 0);
  // The return value is what was really taken: 10 were asked for, 4 were there.
  EXPECT_EQ(r.keeper.UseBank("k", 10), 4);
  EXPECT_EQ(r.keeper.Bank("k"), 0);
  EXPECT_EQ(r.keeper.UseBank("k", 10), 0);
  // The 4 minutes from the bank now count: 20 + 4.
  EXPECT_EQ(r.keeper.Status(kid).remainingMin, 24);

  EXPECT_TRUE(r.keeper.Status(kid).joker);
  EXPECT_TRUE(r.keeper.UseJoker("k"));
  EXPECT_FALSE(r.keeper.UseJoker("k"));
  auto st = r.keeper.Status(kid);
  EXPECT_FALSE(st.joker);
  EXPECT_EQ(st.remainingMin, 44);
  // The joker is kept as an ordinary grant with a dated ref, so it joins the same allowance sum:
  // 24 + 20 = 44.
  EXPECT_EQ(r.record("k").extra.back(), (Extra{"joker:2026-03-02", 20}));
  // The joker comes back the next day.
  r.clock.now += 24h;
  EXPECT_TRUE(r.keeper.Status(kid).joker);
  EXPECT_TRUE(r.keeper.UseJoker("k"));

  Rig z;
  // UseJoker gets no child, so Status is called first to let the keeper take in the rules, here a
  // joker of 0 minutes, which means there is none to use.
  z.keeper.Status(Kid(R"({"child_id":"k","time":{"joker_min":0}})"));
  EXPECT_FALSE(z.keeper.UseJoker("k"));
  EXPECT_FALSE(z.keeper.UseJoker("k"));
  EXPECT_FALSE(z.keeper.Status(Kid(R"({"child_id":"k","time":{"joker_min":0}})")).joker);
}

TEST(Keeper, ApplyShared) {
  // The elsewhere value replaces the stored 3 instead of adding to it. The bank can be lowered but
  // not raised, so 50 against a stored 10 leaves 10. The refused rows also pass a joker and a bank
  // of 0, to show that a refusal changes none of the three.
  struct Case {
    const char* name;
    const char* day;
    int64_t elsewhere;
    bool joker;
    // No value means the caller says nothing about the bank, which differs from 0, which empties
    // it.
    std::optional<int64_t> bank;
    bool ok;
    int64_t wantElsewhere, wantBank;
    bool jokerUsed;
  } cases[] = {
      {"plain", "2026-03-02", 25, false, std::nullopt, true, 25, 10, false},
      {"lowers the bank", "2026-03-02", 0, false, 4, true, 0, 4, false},
      {"never raises the bank", "2026-03-02", 5, false, 50, true, 5, 10, false},
      {"negative bank ignored", "2026-03-02", 5, false, -1, true, 5, 10, false},
      {"bank to zero", "2026-03-02", 5, false, 0, true, 5, 0, false},
      {"joker used elsewhere", "2026-03-02", 1440, true, std::nullopt, true, 1440, 10, true},
      {"negative", "2026-03-02", -1, true, 0, false, 3, 10, false},
      {"too much", "2026-03-02", 1441, true, 0, false, 3, 10, false},
      {"another day", "2026-03-01", 5, true, 0, false, 3, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.kv.m["tk.k"] = R"({"day":"2026-03-02","elsewhere":3,"bank":10,"cfg":{"joker_min":20}})";
    EXPECT_EQ(r.keeper.ApplyShared("k", c.day, c.elsewhere, c.joker, c.bank), c.ok);
    state s = r.record("k");
    EXPECT_EQ(s.elsewhere, c.wantElsewhere);
    EXPECT_EQ(s.bank, c.wantBank);
    EXPECT_EQ(s.jokerDay == "2026-03-02", c.jokerUsed);
    // No minutes were used on this PC, so usedMin shows the shared time alone.
    EXPECT_EQ(r.keeper.Status(Kid(R"({"child_id":"k","time":{"joker_min":20}})")).usedMin, c.wantElsewhere);
  }
}

// Allowed hours only on Monday, 08:00 to 20:00 (Paris).
TEST(Keeper, StatusFollowsTheSchedule) {
  // The window includes its start and excludes its end: 08:00:00 is allowed, 20:00:00 is not. A
  // weekday without an entry is open all day, so after Monday's window the next change is
  // midnight, and from Tuesday on it is the following Monday at 00:00.
  const char* monday = R"({"child_id":"k","time":{"windows":{"mon":[["08:00","20:00"]]}}})";
  struct Case {
    const char* now;
    const char* reason;
    const char* next;
  } cases[] = {
      {"2026-03-02T07:59:00+01:00", "schedule", "2026-03-02T08:00:00+01:00"},
      {"2026-03-02T08:00:00+01:00", "ok", "2026-03-02T20:00:00+01:00"},
      {"2026-03-02T19:59:59+01:00", "ok", "2026-03-02T20:00:00+01:00"},
      {"2026-03-02T20:00:00+01:00", "schedule", "2026-03-03T00:00:00+01:00"},
      {"2026-03-03T09:00:00+01:00", "ok", "2026-03-09T00:00:00+01:00"},
      {"2026-03-08T23:59:00+01:00", "ok", "2026-03-09T00:00:00+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    Rig r(c.now);
    auto st = r.keeper.Status(Kid(monday));
    EXPECT_EQ(st.reason, c.reason);
    EXPECT_EQ(st.allowed, std::string(c.reason) == "ok");
    // -1 stands for no limit, since this child has no quota.
    EXPECT_EQ(st.remainingMin, -1);
    // ASSERT stops the test here, because the next line dereferences the value.
    ASSERT_TRUE(st.nextChange);
    EXPECT_EQ(*st.nextChange, T(c.next));
  }
  Rig r;
  // Without windows nothing ever changes by the clock, so there is no next change to report.
  EXPECT_FALSE(r.keeper.Status(Kid(R"({"child_id":"k"})")).nextChange);
}

TEST(Keeper, ReasonAndWarnings) {
  // Reasons rank paused, schedule, quota, ok. The remaining time is reported whatever the reason,
  // and stops at 0 when overused (12 of 10). A warning is given when the smaller of remaining time
  // and time to the window's end, rounded up to minutes, equals 10, 5 or 1: 12 left with the
  // window closing in 10 warns 10, and 30 seconds warns 1. An overshoot of 50 ms is ignored, one
  // of a second is not. An empty list for a day allows no hours at all.
  struct Case {
    const char* name;
    const char* child;
    int used;
    const char* now;
    const char* reason;
    int64_t remaining;
    int warn;
  } cases[] = {
      {"paused beats schedule", R"({"child_id":"k","paused":true,"time":{"windows":{"mon":[]}}})", 0,
       "2026-03-02T10:00:00+01:00", "paused", -1, 0},
      {"paused with time left", R"({"child_id":"k","paused":true,"time":{"quota_min":{"weekday":60}}})", 0,
       "2026-03-02T10:00:00+01:00", "paused", 60, 0},
      {"schedule beats quota", R"({"child_id":"k","time":{"quota_min":{"weekday":10},"windows":{"mon":[]}}})",
       10, "2026-03-02T10:00:00+01:00", "schedule", 0, 0},
      {"quota spent", R"({"child_id":"k","time":{"quota_min":{"weekday":10}}})", 12,
       "2026-03-02T10:00:00+01:00", "quota", 0, 0},
      {"no quota", R"({"child_id":"k"})", 500, "2026-03-02T10:00:00+01:00", "ok", -1, 0},
      {"10 left", R"({"child_id":"k","time":{"quota_min":{"weekday":60}}})", 50, "2026-03-02T10:00:00+01:00",
       "ok", 10, 10},
      {"6 left", R"({"child_id":"k","time":{"quota_min":{"weekday":60}}})", 54, "2026-03-02T10:00:00+01:00",
       "ok", 6, 0},
      {"5 left", R"({"child_id":"k","time":{"quota_min":{"weekday":60}}})", 55, "2026-03-02T10:00:00+01:00",
       "ok", 5, 5},
      {"1 left", R"({"child_id":"k","time":{"quota_min":{"weekday":60}}})", 59, "2026-03-02T10:00:00+01:00",
       "ok", 1, 1},
      // 12 minutes left but the window closes in 10.
      {"window closes first",
       R"({"child_id":"k","time":{"quota_min":{"weekday":60},"windows":{"mon":[["08:00","10:10"]]}}})", 48,
       "2026-03-02T10:00:00+01:00", "ok", 12, 10},
      {"window in 30 seconds", R"({"child_id":"k","time":{"windows":{"mon":[["08:00","10:10"]]}}})", 0,
       "2026-03-02T10:09:30+01:00", "ok", -1, 1},
      // 5 minutes and a little more: a sixth minute begins, no warning.
      {"window in 5 min 1 s", R"({"child_id":"k","time":{"windows":{"mon":[["08:00","10:10"]]}}})", 0,
       "2026-03-02T10:04:59+01:00", "ok", -1, 0},
      {"window in exactly 5 min", R"({"child_id":"k","time":{"windows":{"mon":[["08:00","10:10"]]}}})", 0,
       "2026-03-02T10:05:00+01:00", "ok", -1, 5},
      {"window in 5 min plus 50 ms", R"({"child_id":"k","time":{"windows":{"mon":[["08:00","10:10"]]}}})", 0,
       "2026-03-02T10:04:59.950+01:00", "ok", -1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.now);
    // The record has no cfg, so the limits in the result come from the child passed to Status.
    r.kv.m["tk.k"] = R"({"day":"2026-03-02","used":)" + std::to_string(c.used) + "}";
    auto st = r.keeper.Status(Kid(c.child));
    EXPECT_EQ(st.reason, c.reason);
    EXPECT_EQ(st.remainingMin, c.remaining);
    EXPECT_EQ(st.warn, c.warn);
    EXPECT_EQ(st.usedMin, c.used);
    EXPECT_EQ(st.warnSteps, (std::vector<int>{10, 5, 1}));
  }
}

TEST(Keeper, SetPolicyTakesZoneAndTodaysRules) {
  Rig r("2026-03-02T23:30:00Z");  // Monday in UTC, Tuesday in Paris and Tokyo
  // The exam period replaces the time rules as a block rather than field by field: the quota
  // becomes 20, and bank_max_min, which the period leaves out, becomes 0 instead of staying 30.
  // The dated bonus survives the change.
  auto p = Pol(R"({"schema":1,"timezone":"Asia/Tokyo","children":[
    {"child_id":"k","time":{"quota_min":{"weekday":60},"bank_max_min":30,"joker_min":10,
     "bonus":[{"id":"b","date":"2026-03-03","minutes":5}]},
     "exam_periods":[{"from":"2026-03-03","to":"2026-03-03","rules":{"time":{"quota_min":{"weekday":20},"joker_min":0}}}]},
    {"child_id":"j"}]})");
  r.keeper.SetPolicy(p);
  EXPECT_EQ(r.keeper.Location(), "Asia/Tokyo");
  state s = r.record("k");
  EXPECT_EQ(s.day, "2026-03-03");
  EXPECT_TRUE(s.cfg.known);
  EXPECT_EQ(s.cfg.quota.weekday, 20);
  EXPECT_EQ(s.cfg.jokerMin, 0);
  EXPECT_EQ(s.cfg.bankMax, 0);
  ASSERT_EQ(s.cfg.bonus.size(), 1u);
  // A child without any rules gets a record as well.
  EXPECT_TRUE(r.kv.m.contains("tk.j"));

  // An unknown or empty zone falls back as the rules do: Europe/Paris, so that the day of the
  // quota and the day of the overrides are the same day.
  p.timezone = "Mars/Olympus";
  // At 23:30Z it is 00:30 on Tuesday in Paris and 08:30 in Tokyo, so changing the zone here keeps
  // the day at 3 March.
  r.keeper.SetPolicy(p);
  EXPECT_EQ(r.keeper.Location(), "Europe/Paris");
  EXPECT_EQ(policy::LocalDay(p, r.clock.now), "2026-03-03");
  p.timezone = "";
  r.keeper.SetPolicy(p);
  EXPECT_EQ(r.keeper.Location(), "Europe/Paris");
  EXPECT_EQ(policy::LocalDay(p, r.clock.now), "2026-03-03");
}

TEST(Keeper, RestartReadsTheSameRecords) {
  ManualClock clock;
  clock.now = T("2026-03-02T17:00:00+01:00");
  testing::TestKV kv;
  auto kid = Timed(60, R"(,"windows_accounts":["S-1"])");
  auto other =
      Kid(R"({"child_id":"o","time":{"quota_min":{"weekday":30},"windows":{"mon":[["16:00","18:00"]]}}})");
  std::vector<DayStatus> before;
  {
    // The inner scope destroys the first keeper before the second one reads the store.
    Keeper k(clock, kv);
    for (int i = 0; i < 25; ++i) {
      // 25 minutes, of which every fifth is free, give 20 used and 5 free.
      k.Tick("k", true, i % 5 == 0);
      clock.NextMinute();
    }
    k.Tick("o", true, false);
    // "B" is also the id of today's 15-minute bonus, so this grant is accepted but adds nothing to
    // the total checked at the end.
    ASSERT_TRUE(k.AddMinutes("k", "B", 15, ""));
    ASSERT_TRUE(k.AddMinutes("k", "cmd-1", 7, "2026-03-02"));
    ASSERT_TRUE(k.ApplyShared("k", "2026-03-02", 9, false, std::nullopt));
    k.Status(kid);  // takes the child's rules (joker minutes)
    ASSERT_TRUE(k.UseJoker("k"));
    before = {k.Status(kid), k.Status(other)};
  }
  // The clock has not moved since the first results were taken, so a difference can come solely
  // from what the records hold.
  Keeper k(clock, kv);
  std::vector<DayStatus> after = {k.Status(kid), k.Status(other)};
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].reason, before[i].reason);
    EXPECT_EQ(after[i].remainingMin, before[i].remainingMin);
    EXPECT_EQ(after[i].usedMin, before[i].usedMin);
    EXPECT_EQ(after[i].bankMin, before[i].bankMin);
    EXPECT_EQ(after[i].joker, before[i].joker);
    EXPECT_EQ(after[i].nextChange, before[i].nextChange);
  }
  // Quota 60, bonuses 15 and 5, "cmd-1" 7 and joker 20, less 20 used and 9 elsewhere, make 78. The
  // 5 free minutes are not deducted.
  EXPECT_EQ(after[0].remainingMin, 60 + 15 + 5 + 7 + 20 - 20 - 9);
  // The joker day and the refs were stored too, so a restart gives no second joker and no repeated
  // grant.
  EXPECT_FALSE(k.UseJoker("k"));
  EXPECT_FALSE(k.AddMinutes("k", "cmd-1", 7, ""));
}

TEST(Record, JsonForm) {
  state s;
  s.day = "2026-03-02";
  s.used = 12;
  s.bank = 3;
  s.cfg.quota.weekday = 60;
  s.cfg.bankMax = 30;
  s.cfg.bonus = {{"b", "2026-03-02", 5}};
  s.cfg.known = true;
  // Comparing the exact text fixes the key order and shows which keys are left out when empty:
  // elsewhere, extra, joker_day and counted. A missing weekend quota is written as null.
  EXPECT_EQ(EncodeState(s), R"({"day":"2026-03-02","used":12,"free":0,"bank":3,"bank_used":0,)"
                            R"("cfg":{"quota":{"weekday":60,"weekend":null},"bank_max":30,"joker_min":0,)"
                            R"("bonus":[{"id":"b","date":"2026-03-02","minutes":5}],"known":true}})");
  // Fills optional fields left out above, so that the round trip covers them as well.
  s.elsewhere = 4;
  s.extra = {{"r", 10}};
  s.jokerDay = "2026-03-01";
  state back;
  ASSERT_FALSE(DecodeState(EncodeState(s), back));
  EXPECT_EQ(back, s);

  // Covers empty text, a wrong top-level type, wrong field types at each depth, a fraction, and an
  // integer that parses but lies beyond the counter limit.
  for (const char* bad : {"", "[]", R"({"used":"12"})", R"({"used":1.5})", R"({"extra":[{"min":"x"}]})",
                          R"({"bank":99999999999999999})", R"({"cfg":{"quota":{"weekday":"x"}}})"}) {
    state out;
    // A marker value: decoding must leave the output untouched when it fails.
    out.used = 77;
    EXPECT_TRUE(DecodeState(bad, out)) << bad;
    EXPECT_EQ(out.used, 77) << bad;
  }
}

// The run loop, the minute work, the pipe handlers and the console task call in at once.
TEST(Keeper, ConcurrentCallersLoseNothing) {
  Rig r;
  auto kid = Timed(600);
  // Declared after the rig and the child, so the threads are joined before the objects they refer
  // to are destroyed.
  std::vector<std::jthread> threads;
  // The minute work, once a minute.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      // This thread alone moves the clock, and it does so after its Tick, so the 200 Ticks fall in
      // 200 different minutes, 10:00 to 13:19 of the same day.
      r.keeper.Tick("k", true, false);
      r.clock.NextMinute();
    }
  });
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop variable changes while the threads run. It makes the
    // refs unique, giving 3 x 50 grants, and of the 150 joker attempts one may succeed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        (void)r.keeper.Status(kid);
        (void)r.keeper.AddMinutes("k", "t" + std::to_string(t) + "-" + std::to_string(i), 1, "");
        (void)r.keeper.UseJoker("k");
      }
    });
  }
  // Destroying a jthread joins it, so the record is read after the last write.
  threads.clear();
  state s = r.record("k");
  EXPECT_EQ(s.used, 200);
  EXPECT_EQ(s.extra.size(), 151u);  // 150 grants and one joker
  EXPECT_FALSE(r.keeper.Err());
}

}  // namespace
}  // namespace velmora::timekeeper
