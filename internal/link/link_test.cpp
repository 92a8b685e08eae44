// The session, the commands and the uploads against scripted peers (a fake WebSocket and a
// fake HTTP), on injected randomness and waits.
#include "internal/link/link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <variant>

#include "internal/common/crypto.h"
#include "internal/common/rfc3339.h"
#include "internal/store/mem_kv.h"

namespace velmora::link {
namespace {

using common::Error;
using namespace std::chrono_literals;

// A scripted server: the messages it sends (an Error entry ends the connection with it), and
// what the agent wrote.
struct Peer {
  std::vector<std::variant<std::string, Error>> script;
  // Frames in the order the link wrote them. Once the challenge is accepted, entry 0 is the auth
  // message and the acks follow, an order the command tests rely on.
  std::vector<std::string> written;
  // Guards both vectors and, in FakeConn, the cursor and the closed flag. Tests read `written`
  // without it, once Session has returned.
  std::mutex mu;
};

// Plays one Peer's script to the link. The peer is shared rather than owned, so a test can still
// look at `written` after the session has dropped its connection.
class FakeConn final : public WsConn {
 public:
  explicit FakeConn(std::shared_ptr<Peer> p) : p_(std::move(p)) {}
  common::Result<std::string> Read() override {
    std::unique_lock l(p_->mu);
    // Never blocks: a script that has run out reads as a dropped connection. That is what ends a
    // scripted session when the test passes no stop token.
    if (closed_ || next_ >= p_->script.size()) return Error::New("connexion fermée");
    auto& item = p_->script[next_++];
    if (auto* e = std::get_if<Error>(&item)) return *e;
    return std::get<std::string>(item);
  }
  Error Write(const std::string& text, std::chrono::milliseconds) override {
    std::lock_guard l(p_->mu);
    p_->written.push_back(text);
    return {};
  }
  Error Ping(std::chrono::milliseconds) override { return {}; }
  void Close() override {
    std::lock_guard l(p_->mu);
    // Entries still in the script are no longer delivered after this.
    closed_ = true;
  }

 private:
  std::shared_ptr<Peer> p_;
  size_t next_ = 0;
  bool closed_ = false;
};

Identity testIdentity() {
  auto kp = common::Ed25519Generate();
  Identity id;
  id.deviceID = "dev-1";
  // Private key layout: the seed first, then the public key.
  id.key = kp->seed + kp->publicKey;
  id.serverKey = std::string(32, 's');
  return id;
}

std::string challenge(std::string nonce = "n-123") {
  return common::DumpJson(common::Json{{"type", "challenge"}, {"nonce", nonce}});
}
// The id may be empty, which Commands uses to check that such a command is neither run nor
// acknowledged.
std::string command(std::string id, std::string name = "add_time") {
  return common::DumpJson(
      common::Json{{"type", "command"}, {"id", id}, {"name", name}, {"child_id", "c1"}, {"args", {{"minutes", 5}}}});
}

// Peers and HTTP answers are queues filled by the test and taken from the front, one per dial or
// request. An empty queue acts as a refused connection, so a test that scripts nothing exercises
// the failure path.
struct LinkFixture : ::testing::Test {
  void SetUp() override {
    // The base URL ends in "/" on purpose: the expected URLs below have a single slash before
    // "api". The store is the fixture's, so a second link built on it behaves like a restart.
    lk = Link::New("http://127.0.0.1:1/velmora/", nullptr, &clock, testIdentity(), kv);
    lk->PingEvery = 0ms;
    // Reads the member at each call, so a test can change the jitter between two runs.
    lk->Random = [this] { return fraction; };
    lk->Dial = [this](const std::string& url, std::chrono::milliseconds, size_t, std::stop_token)
        -> common::Result<std::unique_ptr<WsConn>> {
      dialled.push_back(url);
      if (peers.empty()) return Error::New("connexion refusée");
      auto p = peers.front();
      peers.erase(peers.begin());
      return std::unique_ptr<WsConn>(std::make_unique<FakeConn>(p));
    };
    lk->HTTP = [this](const Request& r, const ClientOptions&, std::stop_token) -> common::Result<Response> {
      requests.push_back(r);
      if (answers.empty()) return Error::New("connexion refusée");
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    lk->OnAuth = [this](bool ok) { auths.push_back(ok); };
  }
  // Runs until `sessions` waits were asked for; the waits themselves are not slept.
  std::vector<std::chrono::milliseconds> runFor(size_t sessions) {
    std::vector<std::chrono::milliseconds> waits;
    std::stop_source src;
    // Each wait is recorded and returns true at once, except the last, which requests the stop and
    // returns false as an interrupted wait would. The lambda refers to locals of this call, so
    // every run has to go through runFor to install its own.
    lk->Sleep = [&](std::stop_token, std::chrono::milliseconds d) {
      waits.push_back(d);
      if (waits.size() >= sessions) src.request_stop();
      return waits.size() < sessions;
    };
    EXPECT_TRUE(lk->Run(src.get_token()).Is(kErrCanceled));
    return waits;
  }
  // Queues a peer for the next free dial and hands it back, so the test can read what the link
  // wrote to it.
  std::shared_ptr<Peer> peer(std::vector<std::variant<std::string, Error>> script) {
    auto p = std::make_shared<Peer>();
    p->script = std::move(script);
    peers.push_back(p);
    return p;
  }
  static Response answer(int status, std::string body = {}) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.bodyRead = true;
    return r;
  }

  // A fixed start, so signed timestamps do not depend on the machine's time; a test moves it with
  // Advance.
  common::FakeWallClock clock{common::SysTime{} + 1'800'000'000s};
  std::shared_ptr<store::MemKV> kv = std::make_shared<store::MemKV>();
  // Declared after the clock, hence destroyed before it: the link keeps a pointer to the clock,
  // which has to outlive it.
  std::unique_ptr<Link> lk;
  // The jitter drawn for each backoff: 0.25 turns a 1000 ms delay into 1250 ms.
  double fraction = 0;
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<std::string> dialled;
  std::vector<Request> requests;
  std::vector<Response> answers;
  // What OnAuth reported, in order and accumulated over all the sessions of one test.
  std::vector<bool> auths;
};

TEST_F(LinkFixture, BackoffGrowsToTheCeilingWithJitterAndResetsAfterAnEstablishedSession) {
  fraction = 0.25;
  auto waits = runFor(11);
  // Each delay is 1.25 times a base that doubles from 1000 ms. The ninth base is 256000, giving
  // 320000; the tenth would be 512000 but is held at 300000, giving 375000. The ceiling applies
  // before the jitter, so a wait may exceed BackoffMax.
  std::vector<int64_t> want = {1250, 2500, 5000, 10000, 20000, 40000, 80000, 160000, 320000, 375000, 375000};
  ASSERT_EQ(waits.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(waits[i].count(), want[i]) << i;
  EXPECT_EQ(dialled[0], "ws://127.0.0.1:1/velmora/api/v1/agent/ws");

  // Two failed dials, then an established session: back to the first delay.
  lk->PingEvery = 0ms;
  fraction = 0.499;
  dialled.clear();
  waits.clear();
  // The counter lives in the lambda, hence `mutable`: only the third dial succeeds, and its
  // session ends by itself when the two-message script runs out.
  lk->Dial = [this, n = 0](const std::string&, std::chrono::milliseconds, size_t,
                           std::stop_token) mutable -> common::Result<std::unique_ptr<WsConn>> {
    if (++n != 3) return Error::New("connexion refusée");
    auto p = std::make_shared<Peer>();
    p->script = {challenge(), R"({"type":"hello"})"};
    return std::unique_ptr<WsConn>(std::make_unique<FakeConn>(p));
  };
  waits = runFor(4);
  ASSERT_EQ(waits.size(), 4u);
  EXPECT_EQ(waits[0].count(), 1499);
  EXPECT_EQ(waits[1].count(), 2998);
  EXPECT_EQ(waits[2].count(), 1499);  // after the established session
  // Refused dials report nothing, in this run or the one before; the single entry comes from the
  // established session.
  EXPECT_EQ(auths, std::vector<bool>{true});
}

TEST_F(LinkFixture, BadChallenges) {
  struct Case {
    const char* name;
    std::string first;
  } cases[] = {
      {"not a challenge", R"({"type":"time","now":"2026-12-15T05:06:07Z"})"},
      {"empty nonce", challenge("")},
      {"no nonce", R"({"type":"challenge"})"},
      {"nonce of the wrong type", R"({"type":"challenge","nonce":5})"},
      {"control character", challenge("POST\n/api/v1/agent/events\n1\nabc")},
      {"not JSON", "challenge"},
  };
  // In the control character case the JSON text escapes the line feeds, so the message itself
  // parses and it is the nonce rule that refuses it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers.clear();
    // The second message would establish the session if the challenge were accepted, so a wrongly
    // accepted one shows up in `established`.
    auto p = peer({c.first, R"({"type":"hello"})"});
    auto end = lk->Session({});
    EXPECT_FALSE(end.established);
    EXPECT_TRUE(end.err.Is(kErrBadChallenge)) << end.err.Text();
    EXPECT_EQ(end.err.Text(), "défi du serveur invalide");
    // No auth message went out: the refusal comes before anything signed is sent.
    EXPECT_TRUE(p->written.empty());
  }
}

TEST_F(LinkFixture, AuthenticationThenEstablishedOnAnyFirstMessage) {
  // An unknown type is enough to establish the session. The time after it carries an offset, and
  // the last one holds no readable date, so it must not reach OnTime.
  auto p = peer({challenge("abc"), R"({"zzz":1,"type":"unknown","extra":[1,2]})",
                 R"({"now":"2026-12-15T06:06:07+01:00","type":"time"})", R"({"type":"time","now":"hier"})"});
  std::vector<common::SysTime> times;
  lk->OnTime = [&](common::SysTime t) { times.push_back(t); };
  auto end = lk->Session({});
  EXPECT_TRUE(end.established);
  ASSERT_GE(p->written.size(), 1u);
  auto auth = common::ParseJson(p->written[0]);
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["type"], "auth");
  EXPECT_EQ((*auth)["device_id"], "dev-1");
  // Signing the same nonce again gives the same text, since Ed25519 signatures are deterministic.
  EXPECT_EQ((*auth)["sig"], *lk->Sign->SignChallenge("abc"));
  EXPECT_EQ(auth->size(), 3u);
  ASSERT_EQ(times.size(), 1u);
  // 06:06:07 at +01:00 is 05:06:07 UTC.
  EXPECT_EQ(common::FormatRFC3339(times[0]), "2026-12-15T05:06:07Z");
  EXPECT_EQ(auths, std::vector<bool>{true});
}

TEST_F(LinkFixture, CloseCodes) {
  // Wrapped the way a connection reports close code 4401, so the link has to recognise kErrRefused
  // through the wrapping and not by comparing texts.
  Error refused = Error::WrapText("session fermée par la console (code 4401) : " + kErrRefused.Text(), kErrRefused);
  peer({challenge(), refused});
  peer({challenge(), R"({"type":"x"})", Error::New("session fermée par la console (code 4000)")});
  runFor(2);
  // The refusal right after the auth message reports false. In the second session the first
  // message reports true, and the later close with 4000 adds nothing: a plain drop says nothing
  // about the device's authentication.
  EXPECT_EQ(auths, (std::vector<bool>{false, true}));
}

TEST_F(LinkFixture, Commands) {
  std::vector<std::string> ran;
  Error failNext;
  lk->OnCommand = [&](const Command& c) -> Error {
    // The exchange empties failNext, so only the first command fails.
    if (failNext) return std::exchange(failNext, Error());
    ran.push_back(c.id + ":" + c.name + ":" + c.childId + ":" + common::DumpJson(c.args));
    return {};
  };
  auto mem = std::make_shared<common::MemorySink>();
  lk->Logger = std::make_shared<common::Logger>(std::vector<std::shared_ptr<common::LogSink>>{mem});
  failNext = Error::New("commandes : pas encore disponible");
  // The first "a" fails, so it is neither acknowledged nor remembered, and the second "a" runs.
  // The second "b" is a repeat of a command that succeeded: acknowledged again without running.
  // The empty id gets neither.
  auto p = peer({challenge(), command("a"), command("a"), command("b"), command("b"), command("")});
  auto end = lk->Session({});
  EXPECT_TRUE(end.established);
  EXPECT_EQ(ran, (std::vector<std::string>{"a:add_time:c1:{\"minutes\":5}", "b:add_time:c1:{\"minutes\":5}"}));
  // Skips entry 0, the auth message.
  std::vector<std::string> acks(p->written.begin() + 1, p->written.end());
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"type":"ack","id":"a"})", R"({"type":"ack","id":"b"})",
                                            R"({"type":"ack","id":"b"})"}));
  EXPECT_TRUE(mem->Contains({"level=WARN", "commande non traitée, aucun accusé envoyé", "id=a", "nom=add_time"}));

  // Remembered in the store: a new link (a restart) does not run "b" again.
  auto again = Link::New("http://127.0.0.1:1", nullptr, &clock, testIdentity(), kv);
  again->PingEvery = 0ms;
  again->OnCommand = lk->OnCommand;
  // Both links dial from the same queue of peers, and the copied callback still appends to `ran`.
  again->Dial = lk->Dial;
  ran.clear();
  auto p2 = peer({challenge(), command("b")});
  again->Session({});
  EXPECT_TRUE(ran.empty());
  // The last frame is the ack, not the auth message: a command remembered from before the restart
  // is still acknowledged.
  EXPECT_EQ(p2->written.back(), R"({"type":"ack","id":"b"})");
}

TEST_F(LinkFixture, The513thCommandForgetsTheFirst) {
  int runs = 0;
  lk->OnCommand = [&](const Command&) -> Error {
    runs++;
    return {};
  };
  std::vector<std::variant<std::string, Error>> script{challenge()};
  // 0 to 512 inclusive makes 513 ids, one more than kAckedMax, so id0 is pushed out.
  for (int i = 0; i <= 512; i++) script.push_back(command("id" + std::to_string(i)));
  script.push_back(command("id0"));    // forgotten: runs again
  script.push_back(command("id512"));  // remembered
  peer(script);
  lk->Session({});
  // 513 first runs plus id0 again. Remembering id0 anew pushes out id1, not id512, so the last
  // command does not run.
  EXPECT_EQ(runs, 513 + 1);
}

TEST_F(LinkFixture, UploadAnswers) {
  auto mem = std::make_shared<common::MemorySink>();
  lk->Logger = std::make_shared<common::Logger>(std::vector<std::shared_ptr<common::LogSink>>{mem});
  struct Case {
    int status;
    // Whether Send returns without error. 400, 413 and 422 count as done although the server
    // refused the batch: sending it again would not help, so it is logged and dropped. The others
    // leave an error.
    bool ok;
  } cases[] = {{200, true}, {204, true}, {299, true}, {400, true}, {413, true}, {422, true},
               {401, false}, {500, false}, {404, false}, {302, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    answers = {answer(c.status)};
    requests.clear();
    auto r = lk->Send({}, "usage", {R"({"a":1})", R"({"b":2})"}, "0b7c2d3e-0000-4000-8000-000000000000");
    EXPECT_EQ(!r.err, c.ok) << r.err.Text();
    // For 401 only the presence of an error is checked, not its text.
    if (!c.ok && c.status != 401) {
      EXPECT_EQ(r.err.Text(), "réponse " + std::to_string(c.status) + " du serveur");
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "http://127.0.0.1:1/velmora/api/v1/agent/usage");
    // The items are already JSON texts and appear in the body as objects, not as quoted strings.
    EXPECT_EQ(requests[0].body, R"({"items":[{"a":1},{"b":2}],"batch_id":"0b7c2d3e-0000-4000-8000-000000000000"})");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].Header("X-VL-Sig").empty());
  }
  EXPECT_TRUE(mem->Contains({"lot refusé définitivement par le serveur, abandonné", "genre=usage", "statut=413"}));
  EXPECT_EQ(auths.front(), true);
  // The false comes from the 401 in the list.
  EXPECT_TRUE(std::find(auths.begin(), auths.end(), false) != auths.end());

  // Requests go one per call; the second failing stops with a partial count of 1.
  answers = {answer(200), answer(503), answer(200)};
  requests.clear();
  auto r = lk->Send({}, "request", {R"({"r":1})", R"({"r":2})", R"({"r":3})"}, "x");
  ASSERT_TRUE(r.partial);
  EXPECT_EQ(r.partial->Sent, 1);
  EXPECT_EQ(r.err.Text(), "envoi partiel (1 envoyés) : réponse 503 du serveur");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, R"({"r":2})");

  requests.clear();
  // An unknown kind is reported as success, without a request. One answer is still queued from the
  // step above, so a request made by mistake would succeed; the empty `requests` is what would
  // reveal it.
  r = lk->Send({}, "bizarre", {"{}"}, "x");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(mem->Contains({"level=WARN", "genre inconnu abandonné", "genre=bizarre"}));
}

TEST_F(LinkFixture, Fetches) {
  // 204 means no newer policy: a successful result holding nullopt, distinct from an error.
  answers = {answer(204)};
  auto pol = lk->FetchPolicy({}, 7);
  ASSERT_TRUE(pol) << pol.error().Text();
  EXPECT_FALSE(pol->has_value());
  EXPECT_EQ(requests.back().url, "http://127.0.0.1:1/velmora/api/v1/agent/policy?since=7");

  struct StatusCase {
    int status;
    std::string body;
    std::string want;  // "true", "false" or the error
  } cases[] = {
      {200, "{}", "réponse de statut illisible"},
      {200, R"({"revoked":null})", "réponse de statut illisible"},
      {200, R"({"extra":{"x":[1]},"revoked":true})", "true"},
      {200, R"({"revoked":false})", "false"},
      {503, "", "réponse 503 du serveur"},
  };
  for (const auto& c : cases) {
    answers = {answer(c.status, c.body)};
    auto r = lk->FetchStatus({});
    // Two levels: whether the call succeeded, then the value it holds. A missing or null "revoked"
    // must come out as an error, never as "false".
    EXPECT_EQ(r ? (*r ? "true" : "false") : r.error().Text(), c.want) << c.body;
  }
  answers = {answer(200, R"({"now":"2026-12-15T07:06:07.25+02:00"})")};
  auto t = lk->FetchTime({});
  ASSERT_TRUE(t);
  // 07:06:07.25 at +02:00 is 05:06:07 UTC; the quarter of a second does not show in the formatted
  // text.
  EXPECT_EQ(common::FormatRFC3339(*t), "2026-12-15T05:06:07Z");
}

TEST_F(LinkFixture, TimestampsKeepGrowingAcrossSignersAndClockSetBack) {
  answers = {answer(200), answer(200)};
  ASSERT_TRUE(lk->Post({}, "/api/v1/agent/events", "{}"));
  // One hour back: the second link's clock now reads less than the timestamp already used.
  clock.Advance(-3600s);
  auto again = Link::New("http://127.0.0.1:1", nullptr, &clock, testIdentity(), kv);
  // The same HTTP function, so both requests land in `requests` and can be compared.
  again->HTTP = lk->HTTP;
  ASSERT_TRUE(again->Post({}, "/api/v1/agent/events", "{}"));
  // With the clock behind, the new signer takes the last timestamp from the store and adds one,
  // instead of using the clock.
  EXPECT_EQ(std::stoll(requests[1].Header("X-VL-Ts")), std::stoll(requests[0].Header("X-VL-Ts")) + 1);
}

TEST(ServerMsg, ParsesMembersInAnyOrder) {
  // "type" comes after the members it governs, and "v" is unknown: neither the order nor an extra
  // member may matter.
  auto m = ParseServerMsg(R"({"args":{"x":[1,{"y":null}]},"child_id":"c","name":"n","id":"i","type":"command","v":9})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->command.id, "i");
  EXPECT_EQ(common::DumpJson(m->command.args), R"({"x":[1,{"y":null}]})");
  // A peer's "args" that is not an object, or a "child_id" that is not a text, counts as absent.
  for (const char* text : {R"({"type":"command","id":"i","args":[1],"child_id":7})",
                           R"({"type":"command","id":"i","args":"x","child_id":null})",
                           R"({"type":"command","id":"i"})"}) {
    auto c = ParseServerMsg(text);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(c->command.id, "i");
    EXPECT_EQ(c->command.childId, "");
    EXPECT_EQ(common::DumpJson(c->command.args), "{}") << text;
  }
  // Valid JSON, but not an object.
  EXPECT_FALSE(ParseServerMsg("[]"));
}

}  // namespace
}  // namespace velmora::link
