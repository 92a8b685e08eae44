#include "cmd/velmora-svc/sessions_enf.h"

#include <gtest/gtest.h>

#include "cmd/velmora-svc/enf_test_app.h"

namespace velmora::svc {
namespace {

using testing::at;
using testing::EnfApp;

// Tuesday 2026-12-15. c1 has used up its (zero) quota; c2 is outside its hours and after its
// bedtime from 21:00; S-9 is an unfiltered account.
const std::string kPolicy = R"("timezone":"UTC","unfiltered_accounts":["S-9"],"children":[
  {"child_id":"c1","name":"Léa","windows_accounts":["S-1"],"time":{"quota_min":{"weekday":0,"weekend":0}}},
  {"child_id":"c2","name":"Tom","windows_accounts":["S-2"],
   "time":{"bedtime":"21:00","windows":{"tue":[["08:00","20:00"]],"wed":[["08:00","20:00"]]}}}])";

sessions::Info info(uint32_t id, std::string sid, bool connected = true, bool locked = false) {
  return {id, "u" + std::to_string(id), std::move(sid), connected, locked};
}

TEST(EnforceTick, LocksOnlyChildSessionsOutOfTime) {
  EnfApp t(at("2026-12-15T15:00:00Z"), kPolicy);
  t.sess->list = {info(1, "S-1"), info(2, "S-9"), info(3, "S-1", false), info(4, "S-X")};
  refreshSessions(t.a);
  common::FakeMonoClock mono;
  enforce::Enforcer enf(mono);
  enforceTick(t.a, enf, {});
  EXPECT_EQ(t.sess->locked, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(t.logs->Contains({"INFO", "temps écoulé : verrouillage par le service", "session=1"}));

  // Unlocked again by the child: the service locks again, at most every 10 seconds.
  t.sess->list[0].Locked = false;
  refreshSessions(t.a);
  mono.Advance(std::chrono::seconds(5));
  enforceTick(t.a, enf, {});
  EXPECT_EQ(t.sess->locked.size(), 1u);
  mono.Advance(std::chrono::seconds(5));
  enforceTick(t.a, enf, {});
  EXPECT_EQ(t.sess->locked, (std::vector<uint32_t>{1, 1}));
}

TEST(EnforceTick, InterfaceGetsItsGraceAndFailedLockIsLogged) {
  EnfApp t(at("2026-12-15T15:00:00Z"), kPolicy);
  t.sess->list = {info(1, "S-1")};
  refreshSessions(t.a);
  common::FakeMonoClock mono;
  enforce::Enforcer enf(mono);
  EnfDeps deps{[](uint32_t) { return true; }, nullptr};
  enforceTick(t.a, enf, deps);
  mono.Advance(std::chrono::seconds(49));
  enforceTick(t.a, enf, deps);
  EXPECT_TRUE(t.sess->locked.empty());
  t.sess->lockErr = common::Error::New("accès refusé");
  mono.Advance(std::chrono::seconds(1));
  enforceTick(t.a, enf, deps);
  EXPECT_TRUE(t.logs->Contains({"WARN", "verrouillage impossible", "session=1", "accès refusé"}));
}

TEST(EnforceTick, NightLogoffRecordsTheEvent) {
  EnfApp t(at("2026-12-15T22:00:00Z"), kPolicy);
  t.sess->list = {info(5, "S-2", true, true)};
  refreshSessions(t.a);
  common::FakeMonoClock mono;
  enforce::Enforcer enf(mono);
  enforceTick(t.a, enf, {});
  mono.Advance(std::chrono::seconds(600));
  enforceTick(t.a, enf, {});
  t.drain();
  EXPECT_EQ(t.sess->loggedOff, (std::vector<uint32_t>{5}));
  EXPECT_TRUE(
      t.logs->Contains({"WARN", "coucher : session verrouillée depuis 10 min, fermeture", "session=5"}));
  ASSERT_EQ(t.events->events.size(), 1u);
  EXPECT_EQ(t.events->events[0].kind, "session_logoff");
  EXPECT_EQ(t.events->events[0].child, "c2");
  EXPECT_EQ(common::DumpJson(t.events->events[0].data), R"({"session":5,"reason":"bedtime"})");
}

TEST(LockChild, LocksOnlyThatChildsOpenSessions) {
  EnfApp t(at("2026-12-15T15:00:00Z"), kPolicy);
  t.sess->list = {info(1, "S-1"), info(2, "S-2"), info(3, "S-1", true, true), info(4, "S-9"),
                  info(6, "S-1", false)};
  refreshSessions(t.a);
  // An interface is alive but no pipe server runs: the service locks itself.
  lockChild(t.a, "c1", {[](uint32_t) { return true; }, nullptr});
  EXPECT_EQ(t.sess->locked, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(t.logs->Contains(
      {"INFO", "ordre de verrouillage : aucune interface officielle connectée, verrouillage par le service",
       "session=1"}));
  refreshSessions(t.a);
  lockChild(t.a, "", {});
  EXPECT_EQ(t.sess->locked, (std::vector<uint32_t>{1, 2}));
}

TEST(LockChild, DelayedCheckLocksOnlyAStillOpenSession) {
  EnfApp t(at("2026-12-15T15:00:00Z"), kPolicy);
  t.sess->list = {info(1, "S-1"), info(2, "S-1", true, true)};
  lockIfStillOpen(t.a, 2);
  lockIfStillOpen(t.a, 7);
  EXPECT_TRUE(t.sess->locked.empty());
  lockIfStillOpen(t.a, 1);
  EXPECT_EQ(t.sess->locked, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(t.logs->Contains(
      {"WARN", "ordre de verrouillage sans effet après 60 s : verrouillage par le service", "session=1"}));
}

TEST(RefreshSessions, PictureChildrenAndFailure) {
  EnfApp t(at("2026-12-15T15:00:00Z"), kPolicy);
  // The unfiltered account's session is locked, so it takes no part in the DNS attribution.
  t.sess->list = {info(1, "S-1"), info(2, "S-9", true, true)};
  refreshSessions(t.a);
  EXPECT_EQ(currentChild(t.a), "c1");
  {
    std::shared_lock l(t.a.mu);
    ASSERT_TRUE(t.a.dnsChild.has_value());
    EXPECT_EQ(t.a.dnsChild->childId, "c1");
  }
  auto ctx = contextOf(t.a, 1);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->ChildID, "c1");
  EXPECT_FALSE(contextOf(t.a, 2).has_value());  // unfiltered
  EXPECT_FALSE(contextOf(t.a, 9).has_value());  // unknown
  EXPECT_FALSE(childOfSID(t.a, "S-9").has_value());
  EXPECT_EQ(childOfSID(t.a, "S-2")->childId, "c2");

  // The child's session locked: its visits are no one's, but its rules still filter the PC.
  t.sess->list[0].Locked = true;
  refreshSessions(t.a);
  {
    std::shared_lock l(t.a.mu);
    EXPECT_FALSE(t.a.dnsChild.has_value());
  }
  EXPECT_TRUE(t.a.CurrentDnsRules().hasChild);
  EXPECT_EQ(t.a.CurrentDnsRules().rules.childId, "c1");
  EXPECT_NE(t.a.CurrentDnsSnapshot(), nullptr) << "each refresh publishes the DNS rules";
  t.sess->list[0].Locked = false;

  // Two children at the keyboard: no one child gets the DNS traffic; their merged rules filter.
  t.sess->list.push_back(info(3, "S-2"));
  refreshSessions(t.a);
  {
    std::shared_lock l(t.a.mu);
    EXPECT_FALSE(t.a.dnsChild.has_value());
    EXPECT_EQ(t.a.sess.size(), 3u);
  }
  EXPECT_TRUE(t.a.CurrentDnsRules().hasChild);

  t.sess->listErr = common::Error::New("énumération impossible");
  refreshSessions(t.a);
  EXPECT_TRUE(t.logs->Contains({"WARN", "sessions", "énumération impossible"}));
  std::shared_lock l(t.a.mu);
  EXPECT_EQ(t.a.sess.size(), 3u);
}

// A listing that cannot be read at start is asked again, not taken for "nobody logged on"; one
// that keeps failing is reported once as an ERROR with its cause, until it reads again.
TEST(RefreshSessions, RetriesAtStartAndReportsAPersistentFailureOnce) {
  EnfApp t(at("2026-12-15T15:00:00Z"), kPolicy);
  t.sess->list = {info(1, "S-1")};
  t.sess->listErr = common::Error::New("base verrouillée");
  t.sess->failNext = 2;
  refreshSessions(t.a);
  EXPECT_EQ(t.sess->listCalls, 3);
  {
    std::shared_lock l(t.a.mu);
    EXPECT_EQ(t.a.sess.size(), 1u);
  }
  EXPECT_FALSE(t.logs->Contains({"sessions"}));

  // Later failures keep the last list: a WARN each at first, then one ERROR and silence.
  t.sess->failNext = -1;
  for (int i = 0; i < 6; ++i) refreshSessions(t.a);
  auto count = [&](std::string_view level, std::string_view msg) {
    int n = 0;
    for (const auto& line : t.logs->Lines())
      n += line.find(level) != std::string::npos && line.find(msg) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("WARN", "msg=sessions erreur=\"base verrouillée\""), 2);
  EXPECT_EQ(count("ERROR", "msg=\"sessions illisibles\" erreur=\"base verrouillée\""), 1);
  {
    std::shared_lock l(t.a.mu);
    EXPECT_EQ(t.a.sess.size(), 1u);
  }
  // Read again, then broken again: a new report.
  t.sess->failNext = 0;
  refreshSessions(t.a);
  t.sess->failNext = -1;
  for (int i = 0; i < 3; ++i) refreshSessions(t.a);
  EXPECT_EQ(count("ERROR", "sessions illisibles"), 2);
}

// Never read: the failure is at once the listing's ERROR, with its cause.
TEST(RefreshSessions, AListingNeverReadIsAnErrorAtOnce) {
  EnfApp t(at("2026-12-15T15:00:00Z"), kPolicy);
  t.sess->listErr = common::Error::New("base verrouillée");
  refreshSessions(t.a);
  EXPECT_EQ(t.sess->listCalls, 3);
  EXPECT_TRUE(t.logs->Contains({"ERROR", "sessions illisibles", "base verrouillée"}));
}

TEST(AfterBedtime, Table) {
  policy::Child withBed;
  withBed.time.bedtime = " 21:30 ";
  policy::Child byWindows;  // Monday and Tuesday end at 20:00, Wednesday at 11:30
  byWindows.time.windows = {{"mon", {{"08:00", "20:00"}}},
                            {"tue", {{"08:00", "12:00"}, {"14:00", "20:00"}}},
                            {"wed", {{"08:00", "11:30"}}}};
  policy::Child shortHours;  // Tuesday 7:00-8:30 and 16:00-20:00: bedtime 20:00, not "8:30"
  shortHours.time.windows = {{"tue", {{"7:00", "8:30"}, {"16:00", "20:00"}}}};
  struct Case {
    const char* at;
    const policy::Child* c;
    bool want;
  } cases[] = {
      {"2026-12-15T21:29:00Z", &withBed, false},   {"2026-12-15T21:30:00Z", &withBed, true},
      {"2026-12-16T04:59:00Z", &withBed, true},    {"2026-12-16T05:00:00Z", &withBed, false},
      {"2026-12-15T20:00:00Z", &byWindows, true},  {"2026-12-15T19:59:00Z", &byWindows, false},
      {"2026-12-16T02:00:00Z", &byWindows, true},   // after Tuesday's 20:00
      {"2026-12-16T13:00:00Z", &byWindows, false},  // Wednesday ends before noon
      {"2026-12-17T02:00:00Z", &byWindows, false},
      {"2026-12-15T19:59:00Z", &shortHours, false}, {"2026-12-15T20:00:00Z", &shortHours, true},
      {"2026-12-15T21:00:00Z", &shortHours, true},  {"2026-12-16T02:00:00Z", &shortHours, true},
      {"2026-12-15T10:00:00Z", &shortHours, false},
  };
  for (const auto& c : cases) {
    LocalTime now{at(c.at), policy::Zone{}};
    EXPECT_EQ(alerts::AfterBedtime(now.loc, now.t, *c.c), c.want) << c.at;
  }
}

}  // namespace
}  // namespace velmora::svc
