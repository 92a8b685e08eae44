/*
 * Exercises Book and the text helpers against an in-memory store, with fixed instants passed in as
 * now, so expiry is tested to the second or nanosecond without waiting. Most Book cases go through
 * Rig::ask as a child's request and then check the refusal text, the record or the stored value.
 * Within a test the steps build on each other, since they share one store.
 */
#include "internal/kidstate/book.h"

#include <gtest/gtest.h>

#include "internal/common/rfc3339.h"
#include "internal/kidstate/text.h"
#include "internal/store/mem_kv.h"

namespace velmora::kidstate {
namespace {

using namespace std::chrono_literals;
using common::SysTime;

// Dereferences the result unchecked, so it is only for literals that parse.
SysTime T(std::string_view s) { return *common::ParseRFC3339(s); }

// Book keeps a reference to the store, so kv must stay declared before book: it is then built
// first and destroyed last.
struct Rig {
  store::MemKV kv;
  Book book{kv};
  policy::Zone paris = *policy::Zone::Load("Europe/Paris");
  policy::Child child;
  Rig() {
    child.childId = "k1";
    child.missions = {{"m1", "Ranger", 10, "weekly"}, {"m2", "Vaisselle", 5, "daily"}, {"m3", "Piano", 20, "once"}};
  }
  RequestOutcome ask(ipc::Request r, SysTime now) { return book.Request(now, paris, child, r); }
};

// Leaves the other fields at their defaults; each test sets those its kind reads. Book::Request
// looks at kind and never at type.
ipc::Request Req(std::string kind) {
  ipc::Request r;
  r.type = "request";
  r.kind = std::move(kind);
  return r;
}

// The first case breaks both rules and must get the offer's text, which pins the order of the
// checks. 480 is the last valid duration, 481 the first refused.
TEST(Book, DealChecksOfferFirstThenDuration) {
  Rig r;
  const auto now = T("2026-12-15T10:00:00Z");
  struct Case {
    std::string offer;
    int64_t minutes;
    std::string refusal;
  } cases[] = {{"", 0, "Écris ce que tu proposes en échange."},
               {"   \t", 30, "Écris ce que tu proposes en échange."},
               {"ranger", 0, "Durée invalide."},
               {"ranger", 481, "Durée invalide."},
               {" ranger ma chambre ", 480, ""}};
  for (const auto& c : cases) {
    auto q = Req("deal");
    q.offer = c.offer;
    q.minutes = c.minutes;
    auto out = r.ask(q, now);
    EXPECT_EQ(out.refusal, c.refusal) << c.offer << " " << c.minutes;
    if (c.refusal.empty()) {
      // Comparing the whole dump also shows that the offer is trimmed and that no "message" key
      // appears when the message is empty.
      EXPECT_EQ(common::DumpJson(out.data), R"({"child_id":"k1","kind":"deal","minutes":480,"offer":"ranger ma chambre"})");
    }
  }
  EXPECT_EQ(r.ask(Req("time"), now).refusal, "Genre de demande inconnu.");
}

// "é" takes two bytes in UTF-8, so the byte sizes tell a cut by characters from one by bytes. Were
// the message cut before trimming, its two leading blanks would take two places and leave 996
// bytes.
TEST(Book, TextsAreCutByCharacters) {
  Rig r;
  auto q = Req("deal");
  q.minutes = 10;
  std::string e;
  for (int i = 0; i < 400; ++i) e += "é";
  q.offer = e;
  q.message = "  " + e + e + "  ";
  auto out = r.ask(q, T("2026-12-15T10:00:00Z"));
  ASSERT_EQ(out.refusal, "");
  EXPECT_EQ(out.data["offer"].get<std::string>().size(), 600u);     // 300 characters
  EXPECT_EQ(out.data["message"].get<std::string>().size(), 1000u);  // 500 characters
}

// Paris is at UTC+1 at each midnight used here, so those midnights fall at 23:00Z. On 28 March
// 2027 the clocks change at 02:00 local time, after the midnight that ends the period.
TEST(Book, MissionPeriods) {
  // Paris local dates; each declared mission shows as sent until the first instant of the
  // period's end date.
  struct Case {
    std::string mission, now, until;
  } cases[] = {
      {"m1", "2026-12-13T20:00:00Z", "2026-12-13T23:00:00Z"},  // Sunday 21:00 -> Monday 00:00
      {"m1", "2026-12-14T08:00:00Z", "2026-12-20T23:00:00Z"},  // Monday -> the following Monday
      {"m1", "2026-12-13T23:30:00Z", "2026-12-20T23:00:00Z"},  // already Monday in Paris
      {"m2", "2026-12-15T22:59:00Z", "2026-12-15T23:00:00Z"},  // daily: next midnight
      {"m2", "2027-03-27T22:00:00Z", "2027-03-27T23:00:00Z"},  // the night the clocks go forward
      {"m3", "2026-12-15T10:00:00.5Z", "2027-01-14T10:00:00.5Z"},  // once: 30 days
  };
  for (const auto& c : cases) {
    // A fresh store for each case, as m1 and m2 recur and an earlier declaration could still be
    // running.
    Rig r;
    auto q = Req("mission");
    q.missionId = c.mission;
    auto out = r.ask(q, T(c.now));
    ASSERT_EQ(out.refusal, "") << c.now;
    EXPECT_EQ(out.data["mission_id"], c.mission);
    // The stored value is a bare JSON string, hence the added quotes.
    EXPECT_EQ(r.kv.Get("kid.mission.k1." + c.mission).value, "\"" + jsonTime(T(c.until)) + "\"") << c.now;
    // One nanosecond either side of the limit matters: the end instant itself already belongs to
    // the next period.
    EXPECT_TRUE(r.book.MissionSent("k1", c.mission, T(c.until) - 1ns));
    EXPECT_FALSE(r.book.MissionSent("k1", c.mission, T(c.until)));
    EXPECT_EQ(r.ask(q, T(c.now) + 3s).refusal, "Tu as déjà déclaré cette mission : tes parents vont la regarder.");
    EXPECT_EQ(r.ask(q, T(c.until)).refusal, "");  // a new period
  }
  Rig r;
  auto q = Req("mission");
  q.missionId = "gone";
  EXPECT_EQ(r.ask(q, T("2026-12-15T10:00:00Z")).refusal, "Cette mission n'existe plus.");
}

TEST(Book, CounterOffers) {
  Rig r;
  const auto t0 = T("2026-12-15T10:00:00Z");
  // Offer i is received at t0 + i seconds, which the expiry counts further down rely on.
  for (int i = 1; i <= 21; ++i) r.book.AddCounter("k1", "r" + std::to_string(i), i, "offre", "", t0 + std::chrono::seconds(i));
  auto list = r.book.Counters("k1", t0 + 1h);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front().requestId, "r2");  // the 21st pushed the oldest out
  EXPECT_EQ(list.back().requestId, "r21");

  // Replacing keeps the place and takes every field.
  r.book.AddCounter("k1", "r5", 99, "", "nouveau", t0 + 2h);
  list = r.book.Counters("k1", t0 + 2h);
  // The list now starts at r2, so r5 sits at index 3.
  EXPECT_EQ(list[3], (Counter{"r5", 99, "", "nouveau", t0 + 2h}));

  auto accept = Req("deal_accept");
  accept.requestId = "r5";
  auto out = r.ask(accept, t0 + 3h);
  EXPECT_EQ(out.refusal, "");
  EXPECT_EQ(out.data["request_id"], "r5");
  // The first answer removed the offer, so repeating it finds nothing.
  EXPECT_EQ(r.ask(accept, t0 + 3h).refusal, "Cette proposition n'est plus valable.");
  accept.requestId = "";
  EXPECT_EQ(r.ask(accept, t0 + 3h).refusal, "Cette proposition n'est plus valable.");

  // Seven days on, an offer is gone: neither shown nor answerable.
  auto decline = Req("deal_decline");
  decline.requestId = "r6";
  // 19 offers remain after r5 was accepted. At this instant r6 is 604801 seconds old, so r2, r3,
  // r4 and r6 have expired, while r7 is at exactly 604800 and still counts: 19 - 4 = 15.
  EXPECT_EQ(r.book.Counters("k1", t0 + 6s + 604801s).size(), 15u);
  EXPECT_EQ(r.ask(decline, t0 + 6s + 604801s).refusal, "Cette proposition n'est plus valable.");
  // Works with an earlier now because neither Counters nor the refused answer above wrote
  // anything, so r6 is still stored. Its age is exactly the limit, which is allowed.
  EXPECT_EQ(r.ask(decline, t0 + 6s + 604800s).refusal, "");
}

TEST(Book, AnnouncementShownUntilAMinuteAfterThePause) {
  Rig r;
  const auto pause = T("2026-12-15T18:00:00Z");
  EXPECT_FALSE(r.book.Announce("k1", pause));
  r.book.SetAnnounce("k1", "Dîner !", 30, pause);
  // The last instant of the grace period is included; one nanosecond later the announcement is
  // gone.
  auto a = r.book.Announce("k1", pause + 60s);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Announcement{"Dîner !", 30, pause}));
  EXPECT_FALSE(r.book.Announce("k1", pause + 60s + 1ns));
  // An empty message replaces the stored one, which ends the announcement before its time.
  r.book.SetAnnounce("k1", "", 30, pause);
  EXPECT_FALSE(r.book.Announce("k1", pause));
}

TEST(Book, DamagedValuesCountAsNothingStored) {
  Rig r;
  const auto now = T("2026-12-15T10:00:00Z");
  // Each value goes under all three keys. The quoted 2030 time is unreadable as a list or an
  // announcement but would be a valid mission end, so the mission key gets "demain" instead.
  for (std::string bad : {"", "{", "[1]", R"([{"request_id":"a","minutes":1}])", R"([{"request_id":"a","at":"hier"}])",
                          R"("2030-01-01T00:00:00Z" )", R"({"message":"x","minutes":"3","pause_at":"2030-01-01T00:00:00Z"})"}) {
    (void)r.kv.Put("kid.deals.k1", bad);
    (void)r.kv.Put("kid.announce.k1", bad);
    (void)r.kv.Put("kid.mission.k1.m1", bad == R"("2030-01-01T00:00:00Z" )" ? "\"demain\"" : bad);
    EXPECT_TRUE(r.book.Counters("k1", now).empty()) << bad;
    EXPECT_FALSE(r.book.Announce("k1", now)) << bad;
    EXPECT_FALSE(r.book.MissionSent("k1", "m1", now)) << bad;
  }
  r.kv.FailGet(common::Error::New("illisible"));
  // A read error answers like a missing offer.
  EXPECT_FALSE(r.book.Resolve("k1", "a", now));
  r.kv.FailGet({});
  r.kv.FailPut(common::Error::New("plein"));
  r.book.AddCounter("k1", "a", 1, "", "", now);  // ignored
}

TEST(Text, CutsKeepCharactersWhole) {
  // "abé" is four bytes long, so a limit of 3 falls inside "é" and the whole character is dropped.
  // Likewise "€" takes three bytes, and a limit of 5 leaves room for one.
  EXPECT_EQ(cutBytes("abé", 3), "ab");
  EXPECT_EQ(cutBytes("abé", 4), "abé");
  EXPECT_EQ(cutBytes("€€", 5), "€");
  EXPECT_EQ(cutChars("€€€", 2), "€€");
  EXPECT_EQ(cutChars("ab", 5), "ab");
  EXPECT_EQ(trimBlanks(" \t x y \n"), "x y");
  // Trailing zeros of the fraction are dropped, and a whole second has no fraction at all.
  EXPECT_EQ(jsonTime(T("2026-12-15T10:00:00.250Z")), "2026-12-15T10:00:00.25Z");
  EXPECT_EQ(jsonTime(T("2026-12-15T10:00:00Z")), "2026-12-15T10:00:00Z");
}

}  // namespace
}  // namespace velmora::kidstate
