/*
 * Checks the codes against known answers, then drives the Unlocker over an in-memory store with
 * clocks moved by hand. Rig holds the store, the clocks and the minutes given out; its advance
 * moves the anchored and monotonic clocks together, and tests about their disagreement move one
 * alone. Expected results are read both from the returned error and from the failure record left
 * in the store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/common/rfc3339.h"
#include "internal/store/mem_kv.h"
#include "internal/timekeeper/trusted_clock.h"
#include "internal/unlock/code.h"
#include "internal/unlock/unlocker.h"

namespace velmora::unlock {
namespace {

using namespace std::chrono_literals;
using common::SysTime;

// The 20-byte ASCII key of the published HOTP and TOTP SHA-1 examples; the expected codes below
// hold for this key alone.
const std::string kRfcSecret = "12345678901234567890";

SysTime At(int64_t unix) { return SysTime{} + std::chrono::seconds(unix); }
// Ten seconds into a 30-second step, so advancing by 30 s moves exactly one step on.
SysTime T0() { return *common::ParseRFC3339("2026-12-15T10:00:10Z"); }

TEST(Code, Rfc4226KnownAnswers) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(code(kRfcSecret, i), want[i]) << i;
}

TEST(Code, Rfc6238Sha1KnownAnswers) {
  struct {
    int64_t t;
    const char* code;
  } cases[] = {{59, "287082"}, {1111111109, "081804"}, {1234567890, "005924"}, {20000000000, "353130"}};
  // 59 / 30 = 1, so the first row is the same code as counter 1 in the test above.
  for (auto& c : cases) {
    EXPECT_EQ(code(kRfcSecret, uint64_t(c.t / 30)), c.code) << c.t;
    // The wall clock's nanoseconds end in 2262: the last instant is checked by its step alone.
    if (c.t < 9000000000) {
      EXPECT_EQ(match(kRfcSecret, c.code, At(c.t)), c.t / 30) << c.t;
    }
  }
}

TEST(Code, MatchWindowAndForm) {
  const auto now = T0();
  const int64_t t = stepOf(now);
  EXPECT_EQ(match(kRfcSecret, code(kRfcSecret, t - 1), now), t - 1);
  EXPECT_EQ(match(kRfcSecret, code(kRfcSecret, t + 1), now), t + 1);
  // Two steps away is outside the window on either side.
  EXPECT_FALSE(match(kRfcSecret, code(kRfcSecret, t + 2), now));
  EXPECT_FALSE(match(kRfcSecret, code(kRfcSecret, t - 2), now));
  // match refuses an empty secret before it compares anything, so even the code computed from that
  // secret fails.
  EXPECT_FALSE(match("", code("", t), now));
  // The last entry starts with a full-width digit one, three bytes in UTF-8, so it is 8 bytes long
  // and fails on length. "+12345" has the right length and fails on its sign.
  for (std::string bad : {"12345", "12a456", "123 456", "1234567", "", "+12345", "\xef\xbc\x91" "23456"})
    EXPECT_FALSE(match(kRfcSecret, bad, now)) << bad;
}

// The trusted clock's anchored time, moved by hand.
struct FakeAnchored final : timekeeper::AnchoredClock {
  common::FakeWallClock t;
  SysTime AnchoredNow() const override { return t.Now(); }
};

// The Unlocker keeps references to kv, anchored and mono, and its callback captures this. u is
// therefore declared last, to be destroyed first, and a Rig must stay where it was built.
struct Rig {
  store::MemKV kv;
  FakeAnchored anchored;
  common::FakeMonoClock mono;
  std::map<std::string, int64_t> minutes;
  std::mutex mu;
  std::unique_ptr<Unlocker> u;
  Rig() {
    anchored.t.Set(T0());
    restart();
  }
  // A new Unlocker over the same store and clocks starts without monotonic deadlines; only what is
  // in kv carries over.
  void restart() {
    u = std::make_unique<Unlocker>(kv, kRfcSecret,
                                   [this](std::string_view c, int64_t m) {
                                     // Redeem calls this after check has released its own lock, so
                                     // several threads could otherwise change the map at once.
                                     std::lock_guard l(mu);
                                     minutes[std::string(c)] += m;
                                   },
                                   anchored, mono);
  }
  // A lock-out ends only when both clocks have passed it, so moving one alone would leave the
  // other refusing.
  void advance(std::chrono::seconds d) {
    anchored.t.Advance(d);
    mono.Advance(d);
  }
  SysTime now() const { return anchored.AnchoredNow(); }
  // delta counts steps from the current one, not seconds.
  std::string right(int64_t delta = 0) const { return code(kRfcSecret, uint64_t(stepOf(now()) + delta)); }
  // Seven characters, so it can never equal a real code by chance.
  common::Error wrong(std::string_view purpose = kPurposeUnlock) { return u->check(purpose, "000000x", now()); }
  failState fail(std::string_view purpose) { return decodeFail(kv.Get(std::string(kFailPrefix) + std::string(purpose)).value); }
};

TEST(Unlocker, RedeemGivesThirtyMinutesOnceAndStepsOnlyGoForward) {
  Rig r;
  // Accepting the code of T + 1 raises the mark to T + 1, so the codes of T + 1, T and T - 1 are
  // then all spent, though two of them were never typed.
  EXPECT_FALSE(r.u->Redeem("k", r.right(1), r.now()));
  EXPECT_EQ(r.minutes["k"], 30);
  EXPECT_TRUE(r.u->Redeem("k", r.right(1), r.now()).Is(kErrCodeUsed));
  EXPECT_TRUE(r.u->Redeem("k", r.right(0), r.now()).Is(kErrCodeUsed));
  EXPECT_TRUE(r.u->Redeem("k", r.right(-1), r.now()).Is(kErrCodeUsed));
  // T + 2 lies outside the window, so it is wrong rather than used. It is the fourth failure of
  // the burst, one short of a lock-out.
  EXPECT_TRUE(r.u->Redeem("k", r.right(2), r.now()).Is(kErrWrongCode));
  EXPECT_EQ(r.minutes["k"], 30);
  EXPECT_EQ(r.kv.Get(kHighKey).value, std::to_string(stepOf(r.now()) + 1));
  // The high-water mark is shared: a code used for more time does not authorise a removal.
  r.advance(60s);
  // Sixty seconds are two steps, so this is the code of T + 2, just above the mark.
  const std::string c = r.right();
  EXPECT_FALSE(r.u->check(kPurposeUnlock, c, r.now()));
  EXPECT_TRUE(r.u->check(kPurposeUninstall, c, r.now()).Is(kErrCodeUsed));
}

TEST(Unlocker, MalformedCodesCountAsWrong) {
  Rig r;
  for (std::string bad : {"12345", "12a456", "123 456"}) EXPECT_TRUE(r.u->check(kPurposeUnlock, bad, r.now()).Is(kErrWrongCode));
  EXPECT_EQ(r.fail(kPurposeUnlock).fails, 3);
}

TEST(Unlocker, LockoutTable) {
  // Each row: wrong codes on a purpose until it locks, then the lock-out it earned.
  struct Row {
    std::string_view purpose;
    // The lock-outs of both purposes add up: the third row is the first for "uninstall" but the
    // third overall, hence 300 * 4 = 1200.
    int64_t lockout;
  } rows[] = {{kPurposeUnlock, 300}, {kPurposeUnlock, 600}, {kPurposeUninstall, 1200}, {kPurposeUnlock, 2400}};
  Rig r;
  for (const auto& row : rows) {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.wrong(row.purpose).Is(kErrWrongCode));
    EXPECT_TRUE(r.wrong(row.purpose).Is(kErrWrongCode));  // the fifth earns the lock-out
    // last and until come from the same reading of the clock, so their difference is exactly the
    // lock-out.
    EXPECT_EQ(r.fail(row.purpose).until - r.fail(row.purpose).last, row.lockout) << row.purpose;
    // Even the right code is refused, and the refusal is not counted.
    EXPECT_TRUE(r.u->check(row.purpose, r.right(), r.now()).Is(kErrTooManyTries));
    // One second before the end the purpose is still locked, and the refused try leaves fails at
    // 0.
    r.advance(std::chrono::seconds(row.lockout - 1));
    EXPECT_TRUE(r.wrong(row.purpose).Is(kErrTooManyTries));
    EXPECT_EQ(r.fail(row.purpose).fails, 0);
    r.advance(1s);
  }
  // The other purpose is not locked by this one's lock-outs.
  EXPECT_FALSE(r.u->check(kPurposeUninstall, r.right(), r.now()));
  // Success clears the whole record, including the one lock-out counted in series.
  EXPECT_EQ(r.fail(kPurposeUninstall), failState{});
}

TEST(Unlocker, LockoutDoublesUpToOneDay) {
  // Eight doublings give 76800; the ninth would give 153600 and is cut to 86400.
  const int64_t want[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 76800, 86400, 86400};
  for (int64_t n = 1; n <= 11; ++n) EXPECT_EQ(lockoutSeconds(n), want[n - 1]) << n;
  // The doubling stops once the cap is passed, so a huge n costs nine rounds, not n.
  EXPECT_EQ(lockoutSeconds(std::numeric_limits<int64_t>::max()), 86400);
}

TEST(Unlocker, BurstEndsAfterFiveQuietMinutes) {
  Rig r;
  for (int i = 0; i < 4; ++i) (void)r.wrong();
  // One second over the gap: the four earlier failures are dropped and the next one counts as the
  // first.
  r.advance(301s);
  EXPECT_TRUE(r.wrong().Is(kErrWrongCode));
  EXPECT_EQ(r.fail(kPurposeUnlock).fails, 1);
  EXPECT_EQ(r.fail(kPurposeUnlock).until, 0);
  // Exactly five minutes apart still belongs to the burst.
  for (int i = 0; i < 3; ++i) {
    // The count goes from 1 to 4 in this loop, so the wrong code after it is the fifth.
    r.advance(300s);
    (void)r.wrong();
  }
  r.advance(300s);
  (void)r.wrong();
  EXPECT_GT(r.fail(kPurposeUnlock).until, 0);
}

TEST(Unlocker, AcceptedCodeClearsTheRecord) {
  Rig r;
  for (int i = 0; i < 5; ++i) (void)r.wrong();
  // Exactly the first lock-out: the end itself is no longer locked.
  r.advance(300s);
  EXPECT_FALSE(r.u->check(kPurposeUnlock, r.right(), r.now()));
  EXPECT_EQ(r.fail(kPurposeUnlock), failState{});
}

TEST(Unlocker, LockoutHoldsAcrossRestartAndClockShift) {
  // Over the real trusted clock: the service restarts (monotonic deadlines gone), and before
  // that the child moved the PC's clock a day ahead.
  store::MemKV kv;
  common::FakeWallClock wall(T0());
  auto mono1 = std::make_unique<common::FakeMonoClock>();
  timekeeper::TrustedClock clock1(*mono1, wall);
  clock1.Restore(T0());
  Unlocker u1(kv, kRfcSecret, nullptr, clock1, *mono1);
  for (int i = 0; i < 5; ++i) (void)u1.check(kPurposeUnlock, "999999x", clock1.UnlockNow());
  mono1->Advance(60s);
  wall.Advance(60s);
  (void)kv.Put(timekeeper::kClockKey, common::FormatRFC3339(clock1.AnchoredNow()));

  wall.Advance(86400s);
  common::FakeMonoClock mono2;
  timekeeper::TrustedClock clock2(mono2, wall);
  timekeeper::RestoreClock(kv, clock2);
  Unlocker u2(kv, kRfcSecret, nullptr, clock2, mono2);
  const auto now = clock2.UnlockNow();  // the shifted clock: codes are matched there
  // u2 has no monotonic deadline, so the refusal rests on the stored until alone.
  EXPECT_TRUE(u2.check(kPurposeUnlock, code(kRfcSecret, uint64_t(stepOf(now))), now).Is(kErrTooManyTries));
  // 60 + 239 = 299 s, one short of the end; the next second completes the 300.
  mono2.Advance(239s);
  EXPECT_TRUE(u2.check(kPurposeUnlock, code(kRfcSecret, uint64_t(stepOf(clock2.UnlockNow()))), clock2.UnlockNow())
                  .Is(kErrTooManyTries));
  mono2.Advance(1s);
  EXPECT_FALSE(u2.check(kPurposeUnlock, code(kRfcSecret, uint64_t(stepOf(clock2.UnlockNow()))), clock2.UnlockNow()));
}

TEST(Unlocker, MonotonicDeadlineHoldsWhenTheAnchorMovesForward) {
  Rig r;
  for (int i = 0; i < 5; ++i) (void)r.wrong();
  r.anchored.t.Advance(1h);  // say the console's time jumped ahead
  // The anchored time is now far past until, so only the monotonic deadline still refuses.
  EXPECT_TRUE(r.u->check(kPurposeUnlock, r.right(), r.now()).Is(kErrTooManyTries));
  r.mono.Advance(300s);
  EXPECT_FALSE(r.u->check(kPurposeUnlock, r.right(), r.now()));
}

TEST(Unlocker, StoreFailures) {
  Rig r;
  (void)r.kv.Put(kHighKey, "abc");
  // The code matches, but the mark cannot be parsed, so check returns before it reaches the
  // counting of failures.
  auto err = r.u->check(kPurposeUnlock, r.right(), r.now());
  EXPECT_EQ(err.Text(), "compteur de codes illisible : valeur non décimale");
  EXPECT_EQ(r.fail(kPurposeUnlock), failState{});  // not a wrong code

  (void)r.kv.Delete(kHighKey);
  auto putErr = common::Error::New("disque plein");
  r.kv.FailPut(putErr);
  err = r.u->check(kPurposeUnlock, r.right(), r.now());
  EXPECT_EQ(err.Text(), "enregistrement du code : disque plein");
  // The wrapped error still answers to its cause.
  EXPECT_TRUE(err.Is(putErr));
  r.kv.FailPut({});
  EXPECT_FALSE(r.u->check(kPurposeUnlock, r.right(), r.now()));  // nothing was recorded

  auto getErr = common::Error::New("base illisible");
  r.kv.FailGet(getErr);
  r.advance(30s);
  // The failure record's read error is swallowed and reads as an empty record; the read of the
  // mark then returns the same error unwrapped.
  EXPECT_EQ(r.u->check(kPurposeUnlock, r.right(), r.now()), getErr);
  // Wrong codes are still refused when their record cannot be written.
  r.kv.FailGet({});
  r.kv.FailPut(putErr);
  EXPECT_TRUE(r.wrong().Is(kErrWrongCode));
}

TEST(Unlocker, DamagedRecordsReadAsNothingStored) {
  for (std::string bad : {"", "{", "[]", "7", R"({"fails":"1"})", R"({"until":-1})", R"({"series":1.5})",
                          R"({"fails":99999999999999999999})"}) {
    EXPECT_EQ(decodeFail(bad), failState{}) << bad;
  }
  failState s{3, 1700000000, 2, 1700000300};
  // All four fields survive a round trip.
  EXPECT_EQ(decodeFail(encodeFail(s)), s);
  Rig r;
  (void)r.kv.Put(std::string(kFailPrefix) + "unlock", "{garbage");
  EXPECT_FALSE(r.u->check(kPurposeUnlock, r.right(), r.now()));
}

TEST(Unlocker, EightThreadsOneCodeOneSuccess) {
  Rig r;
  const std::string c = r.right();
  // Taken once, so the eight threads present the same code at the same instant.
  const auto now = r.now();
  std::atomic<int> ok{0}, refused{0};
  {
    // The threads join when this vector goes out of scope, so the counters below are final.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] {
        auto err = r.u->Redeem("k", c, now);
        if (!err) ok++;
        // A used code counts as a wrong one: the fifth locks the purpose out.
        if (err.Is(kErrCodeUsed) || err.Is(kErrTooManyTries)) refused++;
      });
  }
  EXPECT_EQ(ok.load(), 1);
  // After the one success, five threads get "used", the fifth of them earning the lock-out, and
  // the last two get "too many tries": 5 + 2 = 7.
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(r.minutes["k"], 30);
}

}  // namespace
}  // namespace velmora::unlock
