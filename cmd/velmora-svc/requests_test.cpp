/*
 * Drives the request rules, the uninstall authorisation and the mission part of the status with
 * fake clocks and memory stores, so no service has to run. Requests go through Rig::ask into
 * handleRequest, and FakeRequestEnv records what would be queued for the console and how often the
 * status is pushed. Its throttle runs on the monotonic clock while the book is given the wall
 * clock's time, so a test that needs both to move uses Advance or sets each one. The answers are
 * compared as exact French texts.
 */
#include "cmd/velmora-svc/requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "cmd/velmora-svc/status.h"
#include "cmd/velmora-svc/uninstall_auth.h"
#include "cmd/velmora-svc/uninstall_auth_cmd.h"
#include "internal/common/rfc3339.h"
#include "internal/store/mem_kv.h"
#include "internal/throttle/throttle.h"
#include "internal/uninstall/window.h"
#include "internal/unlock/code.h"

namespace velmora::svc {
namespace {

using namespace std::chrono_literals;

class FakeRequestEnv final : public RequestEnv {
 public:
  common::FakeWallClock clock{*common::ParseRFC3339("2026-12-13T20:00:00Z")};  // a Sunday
  common::FakeMonoClock mono;
  // Members are built in the order they are declared, so mono must stay above thr, and kv above
  // book.
  throttle::Throttle thr{mono};
  store::MemKV kv;
  kidstate::Book book{kv};
  std::vector<std::string> queued;
  int pushes = 0;

  bool Allow(const std::string& key, std::chrono::seconds interval) override { return thr.Allow(key, interval); }
  std::pair<common::SysTime, policy::Zone> LocalNow() override {
    return {clock.Now(), *policy::Zone::Load("Europe/Paris")};
  }
  kidstate::Book& Book() override { return book; }
  // Records are kept as the text DumpJson writes, so the tests also pin the order of the keys.
  void QueueRequest(common::OJson data) override { queued.push_back(common::DumpJson(data)); }
  void PushStatus() override { ++pushes; }
  // Time passes for the PC's clock and the throttle's alike.
  template <class D>
  void Advance(D d) {
    clock.Advance(d);
    mono.Advance(d);
  }
};

struct Rig {
  FakeRequestEnv env;
  policy::Child child;
  Rig() {
    child.childId = "k1";
    child.missions = {{"m1", "Ranger", 10, "weekly"}};
  }
  // Goes in through handleRequest even for the book's kinds, so the dispatch to handleKidRequest
  // is exercised too.
  ipc::Result ask(ipc::Request r) {
    r.type = "request";
    return handleRequest(env, child, r);
  }
};

// Time, site and deal requests share the key "request|k1", so one of them holds back the next
// whatever its kind.
TEST(Requests, SharedTwentySecondAllowance) {
  Rig r;
  EXPECT_TRUE(r.ask({.kind = "time", .minutes = 30}).ok);
  EXPECT_EQ(r.ask({.kind = "time", .minutes = 30}).error, "une demande vient d'être envoyée, patiente un peu");
  // Exactly 20 s is enough: the interval's end already counts as free.
  r.env.Advance(20s);
  EXPECT_TRUE(r.ask({.kind = "site", .domain = "Exemple.FR."}).ok);
  EXPECT_EQ(r.ask({.kind = "deal", .minutes = 10, .offer = "ranger"}).error,
            "une demande vient d'être envoyée, patiente un peu");
  // A refused request still uses the allowance up.
  r.env.Advance(20s);
  // A name without a dot is refused after Allow was called, which is why the valid request on the
  // next line comes too soon.
  EXPECT_EQ(r.ask({.kind = "site", .domain = "localhost"}).error, "site invalide");
  EXPECT_EQ(r.ask({.kind = "time", .minutes = 30}).error, "une demande vient d'être envoyée, patiente un peu");
  EXPECT_EQ(r.env.queued, (std::vector<std::string>{R"({"child_id":"k1","kind":"time","minutes":30})",
                                                    R"({"child_id":"k1","kind":"site","domain":"exemple.fr"})"}));
  // The status is pushed for accepted book kinds, and none was accepted here.
  EXPECT_EQ(r.env.pushes, 0);
}

// Limits are tried one step outside: 0 and 481 minutes around 1 to 480, and a site of 250 + 4 =
// 254 bytes against 253. Refusals starting with a capital come from the book, the others from
// handleRequest.
TEST(Requests, RefusalsOfEachKind) {
  struct Case {
    ipc::Request req;
    std::string error;
  } cases[] = {
      {{.kind = "time", .minutes = 0}, "durée invalide"},
      {{.kind = "time", .minutes = 481}, "durée invalide"},
      {{.kind = "site", .domain = "   "}, "site invalide"},
      {{.kind = "site", .domain = std::string(250, 'a') + ".com"}, "site invalide"},
      {{.kind = "film"}, "genre de demande inconnu"},
      {{.kind = "deal", .minutes = 481, .offer = "ranger"}, "Durée invalide."},
      {{.kind = "deal", .minutes = 0}, "Écris ce que tu proposes en échange."},
      {{.kind = "deal_accept", .requestId = "r9"}, "Cette proposition n'est plus valable."},
      {{.kind = "mission", .missionId = "m9"}, "Cette mission n'existe plus."},
  };
  for (auto& c : cases) {
    // Each case gets a fresh Rig; with a shared one the 20 s allowance would answer instead of the
    // check under test.
    Rig r;
    EXPECT_EQ(r.ask(c.req).error, c.error) << c.req.kind;
    EXPECT_TRUE(r.env.queued.empty()) << c.req.kind;
  }
}

TEST(Requests, MessagesAreTrimmedAndCutOnCharacters) {
  Rig r;
  // Once the blanks are trimmed, the two bytes of "é" are bytes 500 and 501. A cut at 500 would
  // split it, so the whole character goes and 499 letters remain.
  std::string msg = "  " + std::string(499, 'a') + "é et la suite  ";
  EXPECT_TRUE(r.ask({.kind = "time", .minutes = 5, .message = msg}).ok);
  ASSERT_EQ(r.env.queued.size(), 1u);
  auto j = common::ParseJson(r.env.queued[0]);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["message"], std::string(499, 'a'));
  r.env.Advance(20s);
  // A message of blanks trims to nothing, and the record then has no "message" key at all.
  EXPECT_TRUE(r.ask({.kind = "time", .minutes = 5, .message = " \t "}).ok);
  EXPECT_EQ(r.env.queued[1], R"({"child_id":"k1","kind":"time","minutes":5})");
}

TEST(Requests, MissionsAndCounterOffersThroughTheBook) {
  Rig r;
  EXPECT_TRUE(r.ask({.kind = "mission", .message = "fini !", .missionId = "m1"}).ok);
  EXPECT_EQ(r.env.queued.back(), R"({"child_id":"k1","kind":"mission","mission_id":"m1","message":"fini !"})");
  EXPECT_EQ(r.env.pushes, 1);
  // The throttle answers first, with its 3 s key for this mission. Once that has passed, the same
  // request reaches the book, which refuses it because the weekly mission is already declared.
  EXPECT_EQ(r.ask({.kind = "mission", .missionId = "m1"}).error, "patiente un instant");
  r.env.Advance(3s);
  EXPECT_EQ(r.ask({.kind = "mission", .missionId = "m1"}).error,
            "Tu as déjà déclaré cette mission : tes parents vont la regarder.");
  // Declared on a Sunday evening: a new week starts at Monday 00:00 in Paris.
  r.env.clock.Set(*common::ParseRFC3339("2026-12-13T23:00:00Z"));
  // Setting the wall clock leaves the throttle's clock where it was, so that one is moved
  // separately.
  r.env.mono.Advance(3h);
  EXPECT_TRUE(r.ask({.kind = "mission", .missionId = "m1"}).ok);

  // An answer is accepted for a counter-offer the book holds, and accepting uses it up.
  // deal_accept is not throttled, so the immediate repeat below is refused by the book itself.
  r.env.book.AddCounter("k1", "r1", 20, "vaisselle", "", r.env.clock.Now());
  EXPECT_TRUE(r.ask({.kind = "deal_accept", .requestId = "r1"}).ok);
  EXPECT_EQ(r.env.queued.back(), R"({"child_id":"k1","kind":"deal_accept","request_id":"r1"})");
  EXPECT_EQ(r.ask({.kind = "deal_accept", .requestId = "r1"}).error, "Cette proposition n'est plus valable.");
}

// The uninstall authorisation over a memory store and a real checker.
struct FixedAnchor final : timekeeper::AnchoredClock {
  common::SysTime t;
  common::SysTime AnchoredNow() const override { return t; }
};

// Follows one code through its life: refused when empty or wrong, accepted once, refused when used
// again, and finally shut out by too many attempts.
TEST(UninstallAuth, CodesAndWindow) {
  store::MemKV kv;
  FixedAnchor anchor;
  anchor.t = *common::ParseRFC3339("2026-12-15T10:00:00Z");
  common::FakeMonoClock mono;
  const std::string secret = "12345678901234567890";
  unlock::Unlocker unl(kv, secret, nullptr, anchor, mono);
  auto log = std::make_shared<common::MemorySink>();
  common::Logger logger({log});
  std::vector<std::string> events;
  UninstallAuthEnv env{kv, &unl, anchor.t, logger,
                       [&events](common::OJson d) { events.push_back(common::DumpJson(d)); }};
  // Computed for the anchored time's step, so the expected code follows the secret and the time
  // set above.
  const std::string right = unlock::code(secret, uint64_t(unlock::stepOf(anchor.t)));

  EXPECT_EQ(uninstallAuth(env, {.code = ""}).error, "désinstallation non autorisée");
  EXPECT_EQ(uninstallAuth(env, {.code = "000000"}).error, "code incorrect");
  EXPECT_FALSE(uninstall::Authorized(kv, anchor.t));
  // Blanks around the typed code are ignored.
  EXPECT_TRUE(uninstallAuth(env, {.code = " " + right + " "}).ok);
  // The window is pinned from both sides: still open 59 minutes after the code, closed at 61
  // minutes further down.
  EXPECT_TRUE(uninstall::Authorized(kv, anchor.t + 59min));
  // One event in all: the two refused tries before it left none.
  EXPECT_EQ(events, (std::vector<std::string>{R"({"by":"code"})"}));
  EXPECT_NE(log->All().find("level=WARN msg=\"désinstallation autorisée par le code parent\""), std::string::npos);
  EXPECT_EQ(log->All().find(right), std::string::npos);  // the code never reaches the log
  EXPECT_EQ(uninstallAuth(env, {.code = right}).error, "ce code a déjà servi, attendez le suivant");
  // While the window is open, no code is needed.
  EXPECT_TRUE(uninstallAuth(env, {.code = ""}).ok);
  env.now += 61min;
  EXPECT_EQ(uninstallAuth(env, {.code = ""}).error, "désinstallation non autorisée");
  for (int i = 0; i < 4; ++i) (void)uninstallAuth(env, {.code = "000000"});
  // The limit on attempts is applied before the code is judged: this used code gets the "trop
  // d'essais" text, not the "déjà servi" one.
  EXPECT_EQ(uninstallAuth(env, {.code = right}).error, "trop d'essais, réessayez dans quelques minutes");
}

TEST(UninstallAuth, ClientWithoutService) {
  std::ostringstream out;
  // The process id in the name keeps test runs side by side from meeting on one pipe.
  const std::string pipe = "\\\\.\\pipe\\velmora-absent-" + std::to_string(::getpid());
  // The callback tells whether the service is gone. If it is, an unreachable pipe allows the
  // uninstall; if it still exists, the same silence is an error.
  EXPECT_FALSE(uninstallAuthClient({"123456"}, out, pipe, [] { return true; }));
  EXPECT_EQ(out.str(), "le service Velmora n'existe plus : désinstallation permise\n");
  out.str("");
  auto err = uninstallAuthClient({"123456"}, out, pipe, [] { return false; });
  // Finding the text at position 0 is a prefix test; what follows the parenthesis is left
  // unchecked.
  EXPECT_EQ(err.Text().rfind("le service Velmora ne répond pas, réessayez dans un instant (", 0), 0u) << err.Text();
  EXPECT_EQ(out.str(), "");
}

TEST(Requests, StatusShowsDeclaredMissions) {
  App a;
  a.log = common::Logger::Discard();
  auto kv = std::make_shared<store::MemKV>();
  a.st = kv;
  common::FakeWallClock wall(*common::ParseRFC3339("2026-12-15T10:00:00Z"));
  a.sys = &wall;
  a.book = std::make_unique<kidstate::Book>(*kv);
  a.setLoc("Europe/Paris");
  policy::Child c;
  c.childId = "k1";
  c.missions = {{"m1", "Ranger", 10, "daily"}, {"m2", "Piano", 10, "once"}};
  // Just m1 is marked, so m2 shows that one mission's mark does not spread to another.
  a.book->MarkMission("k1", "m1", "daily", a.localNow().loc, wall.Now());
  auto s = statusFor(a, c);
  ASSERT_EQ(s.missions.size(), 2u);
  EXPECT_TRUE(s.missions[0].sent);
  EXPECT_FALSE(s.missions[1].sent);
  wall.Set(*common::ParseRFC3339("2026-12-15T23:00:00Z"));  // midnight in Paris
  EXPECT_FALSE(statusFor(a, c).missions[0].sent);
}

}  // namespace
}  // namespace velmora::svc
