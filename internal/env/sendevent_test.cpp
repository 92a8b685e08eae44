/*
 * Checks the two ways an event can leave: the post to the console and the fallback queue. Most
 * tests replace the routes with recorders, so they see exactly what SendEvent passes on and choose
 * the answer. Others put a default route back, to read the real upload queue or to verify a real
 * signature on a local HTTP server. The store and registry live under a temporary root, and a test
 * has to enroll first if its event is meant to get past the identity check.
 */
#include "internal/env/sendevent.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/common/rfc3339.h"
#include "internal/env/identity.h"
#include "internal/env/openstore.h"
#include "internal/env/paths.h"
#include "internal/env/settings.h"
#include "internal/platform/testroot.h"
#include "internal/link/signer.h"
#include "internal/outbox/outbox.h"
#include "tools/console-sim/http_server.h"

namespace velmora::env {
namespace {

using common::Error;
using common::OJson;

// Fixed seeds make each call return the same key pair, so the signature test can take the public
// key from a fresh copy.
link::Identity sampleIdentity() {
  link::Identity id;
  id.deviceID = "dev-7";
  id.key = *link::PrivateKeyFromSeed(std::string(32, '\x05'));
  id.serverKey = std::string(32, '\x06');
  return id;
}

// One recorded call of the post route. The path is copied into a string because the route receives
// a view that may not outlive the call.
struct Posted {
  std::string base, path, body;
  std::chrono::milliseconds limit{0};
};

class SendEventTest : public platform::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    auto reg = platform::OpenRegistry();
    ASSERT_TRUE(reg);
    // The blanks and the final slash are deliberate: the base address handed to the post route
    // must come out without them.
    ASSERT_TRUE((*reg)
                    ->SetString(platform::Hive::LocalMachine, kSettingsKey, "ServerURL",
                                " https://c.example/velmora/ ")
                    .ok());
  }
  void enroll() {
    // This store is closed when the function returns, before SendEvent opens its own.
    auto st = OpenStore();
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(SaveIdentity(**st, sampleIdentity()).ok());
  }
  // Routes that record what they are given; post answers `answer`.
  EventRoutes recording(common::Result<int> answer, Error queueErr = {}) {
    EventRoutes r;
    // The answer is captured by value and can be given on repeated calls, while the records go to
    // the fixture. The returned routes must therefore not outlive the test.
    r.post = [this, answer](const std::string& base, const link::Identity& id, std::string_view path,
                            const std::string& body, std::chrono::milliseconds limit) {
      EXPECT_EQ(id.deviceID, "dev-7");
      posted.push_back({base, std::string(path), body, limit});
      return answer;
    };
    // The item is recorded even when an error is returned, so a filled list shows an attempt and
    // not a success.
    r.queue = [this, queueErr](store::Store&, const OJson& item) {
      queued.push_back(item);
      return queueErr;
    };
    return r;
  }

  // A fixed time lets the tests compare whole JSON bodies, "at" included.
  common::FakeWallClock clock_{*common::ParseRFC3339("2026-12-15T05:06:07Z")};
  std::vector<Posted> posted;
  std::vector<OJson> queued;
};

TEST_F(SendEventTest, NeverEnrolledSendsAndQueuesNothing) {
  // The post route would answer 200, so the empty lists below show that the identity check comes
  // before both routes.
  Error err = SendEvent("fallback", OJson{{"raison", "x"}}, clock_, recording(200));
  EXPECT_TRUE(err.Is(kErrNotEnrolled));
  EXPECT_EQ(err.Text(), "appareil non inscrit");
  EXPECT_TRUE(posted.empty());
  EXPECT_TRUE(queued.empty());
}

TEST_F(SendEventTest, PostsOneItemToTheConfiguredConsole) {
  enroll();
  ASSERT_TRUE(SendEvent("uninstalled", OJson{{"authorized", true}}, clock_, recording(200)).ok());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].base, "https://c.example/velmora");
  EXPECT_EQ(posted[0].path, "/api/v1/agent/events");
  // Compared as text, which also fixes the order of the keys: kind, data, at.
  EXPECT_EQ(posted[0].body,
            R"({"items":[{"kind":"uninstalled","data":{"authorized":true},"at":"2026-12-15T05:06:07Z"}]})");
  EXPECT_EQ(posted[0].limit, std::chrono::seconds(12));
  EXPECT_TRUE(queued.empty());
}

TEST_F(SendEventTest, UndeliveredEventsAreQueued) {
  enroll();
  // Statuses from 200 to 299 count as delivered. A transport error, a redirect and a refusal all
  // lead to the queue, with no distinction between temporary and final failures.
  struct Case {
    const char* name;
    common::Result<int> answer;
    bool queued;
  } cases[] = {
      {"unreachable", Error::New("connexion refusée"), true},
      {"server error", 503, true},
      {"refused device", 401, true},
      {"redirect", 302, true},
      {"accepted", 200, false},
      {"accepted, no content", 204, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder is shared by all cases, so the items of the previous one are dropped first.
    queued.clear();
    // The result is ok in the queued cases too: an event that reached the queue is not an error
    // for the caller.
    EXPECT_TRUE(SendEvent("service_restarted", OJson{{"n", 1}}, clock_, recording(c.answer)).ok());
    ASSERT_EQ(queued.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      EXPECT_EQ(common::DumpJson(queued[0]),
                R"({"kind":"service_restarted","data":{"n":1},"at":"2026-12-15T05:06:07Z"})");
    }
  }
}

TEST_F(SendEventTest, DefaultQueueRouteFillsTheUploadQueue) {
  enroll();
  auto routes = DefaultEventRoutes();
  // Just the post route is replaced; its 503 pushes the event through the real queue.
  routes.post = recording(503).post;
  ASSERT_TRUE(SendEvent("fallback", OJson{{"n", 2}}, clock_, routes).ok());
  auto st = OpenStore();
  ASSERT_TRUE(st);
  // The queue takes shared ownership, so the unique pointer is converted before opening it.
  std::shared_ptr<store::Store> shared(std::move(*st));
  auto ob = outbox::Outbox::Open(shared);
  ASSERT_TRUE(ob);
  std::vector<std::string> got;
  std::string kind;
  // Draining is how the test looks inside the queue. The callback keeps what it is given and
  // returns a default result, which must leave the drain without error.
  auto d = (*ob)->DrainBatches(
      [&](std::string_view k, const std::vector<std::string>& items, const std::string&) -> outbox::UploadResult {
        kind = k;
        got = items;
        return {};
      },
      0);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(kind, "event");
  // The queue holds the bare item, without the "items" array that wraps it in a direct post.
  EXPECT_EQ(got, std::vector<std::string>{R"({"kind":"fallback","data":{"n":2},"at":"2026-12-15T05:06:07Z"})"});
}

TEST_F(SendEventTest, QueueFailureIsReported) {
  enroll();
  const Error full = Error::New("file pleine");
  // The 500 forces the queue route, whose error must reach the caller unchanged.
  Error err = SendEvent("fallback", OJson::object(), clock_, recording(500, full));
  EXPECT_TRUE(err.Is(full));
}

TEST_F(SendEventTest, UnreadableStoreStopsBeforeSending) {
  // Nothing has opened the store yet, so the directory for the damaged key file is made by hand.
  std::filesystem::create_directories(DataDir());
  std::ofstream(DataFile("key.bin")) << "garbage";
  Error err = SendEvent("fallback", OJson::object(), clock_, recording(200));
  EXPECT_TRUE(err.Text().starts_with("clé illisible (")) << err.Text();
  // The store is opened before anything is sent, so its failure leaves the post route untouched.
  EXPECT_TRUE(posted.empty());
}

TEST_F(SendEventTest, DefaultPostIsSignedForTheDevice) {
  enroll();
  std::vector<consolesim::HttpRequest> seen;
  // The handler captures this by reference, so changing it later changes the next answer without a
  // restart.
  int answer = 200;
  // Port 0 lets the system pick a free port, and the registry value below is built from the
  // address the server reports.
  auto server = consolesim::HttpServer::Start("127.0.0.1:0", [&](const consolesim::HttpRequest& r) {
    seen.push_back(r);
    return consolesim::HttpResponse{answer, "{}"};
  });
  ASSERT_TRUE(server) << server.error().Text();
  auto reg = platform::OpenRegistry();
  ASSERT_TRUE((*reg)
                  ->SetString(platform::Hive::LocalMachine, kSettingsKey, "ServerURL",
                              "http://" + (*server)->Address() + "/velmora")
                  .ok());

  EventRoutes routes = DefaultEventRoutes();
  // The answer given to the recorder is irrelevant here, because just its queue route is taken.
  routes.queue = recording(0).queue;
  ASSERT_TRUE(SendEvent("fallback", OJson{{"mode", "secours"}}, clock_, routes).ok());
  answer = 500;
  ASSERT_TRUE(SendEvent("fallback", OJson{{"mode", "secours"}}, clock_, routes).ok());
  (*server)->Stop();

  // Read after the server has stopped, when the handler no longer adds to the list.
  ASSERT_EQ(seen.size(), 2u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  // The request goes to the base path followed by the event path, while the text verified below
  // holds the event path alone.
  EXPECT_EQ(r.target, "/velmora/api/v1/agent/events");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-VL-Device"), "dev-7");
  auto sig = common::Base64Decode(r.Header("X-VL-Sig"));
  ASSERT_TRUE(sig);
  // Rebuilt from the timestamp and body the server received, so a change to either between signing
  // and sending would fail the check.
  std::string signedText = link::SigningString("POST", "/api/v1/agent/events", r.Header("X-VL-Ts"), r.body);
  EXPECT_TRUE(common::Ed25519Verify(sampleIdentity().PublicKey(), signedText, *sig));
  // Only the refused one went to the queue.
  EXPECT_EQ(queued.size(), 1u);
}

}  // namespace
}  // namespace velmora::env
