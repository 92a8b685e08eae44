// The session over a real WebSocket on loopback, against the development console: challenge,
// authentication, the first message, a queued command executed and acknowledged, uploads
// stored once per batch id, and a revoked device refused with 4401.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/common/rfc3339.h"
#include "internal/link/enroll.h"
#include "internal/link/link.h"
#include "internal/link/testconsole.h"
#include "internal/store/mem_kv.h"

namespace velmora::link {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleFixture;

class Session : public ConsoleFixture {
 protected:
  std::unique_ptr<Link> linkFor(const Identity& id) {
    auto lk = Link::New(base + "/velmora/", nullptr, nullptr, id, std::make_shared<store::MemKV>());
    lk->PingEvery = 50ms;
    lk->PongWait = 2s;
    return lk;
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(Session, CommandExecutedAndAcknowledgedOverARealWebSocket) {
  auto e = Enroll(base, code(), "pc", "", "", {});
  ASSERT_TRUE(e) << e.error().Text();
  auto lk = linkFor(e->identity);
  auto id = console->QueueCommand(e->identity.deviceID, "add_time", "c1", R"({"minutes":5})", "cmd-1");
  ASSERT_TRUE(id);
  std::atomic<int> ran{0};
  std::atomic<bool> slowDone{false};
  lk->OnCommand = [&](const Command& c) -> common::Error {
    EXPECT_EQ(c.name, "add_time");
    // A slow handler: the pinger keeps getting its pongs meanwhile.
    std::this_thread::sleep_for(300ms);
    ran++;
    slowDone = true;
    return {};
  };
  std::vector<bool> auths;
  std::mutex mu;
  lk->OnAuth = [&](bool ok) {
    std::lock_guard l(mu);
    auths.push_back(ok);
  };
  std::stop_source stop;
  Link::SessionEnd end;
  std::thread t([&] { end = lk->Session(stop.get_token()); });
  for (int i = 0; i < 200 && slurp(dir / "acks.jsonl").find("cmd-1") == std::string::npos; i++)
    std::this_thread::sleep_for(25ms);
  stop.request_stop();
  t.join();
  EXPECT_TRUE(end.established);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_NE(slurp(dir / "acks.jsonl").find("\"id\":\"cmd-1\""), std::string::npos);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(auths, std::vector<bool>{true});
  }

  // Uploads: the same batch id twice is stored once, and answered 2xx both times.
  std::string body = R"({"items":[{"kind":"x","data":{},"at":"2026-12-15T05:06:07Z"}],"batch_id":"0b7c2d3e-1111-4000-8000-000000000000"})";
  for (int i = 0; i < 2; i++) {
    auto st = lk->Post({}, kEventsPath, body);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(*st, 200);
  }
  auto up = slurp(dir / "uploads.jsonl");
  EXPECT_EQ(up.find("0b7c2d3e-1111"), up.rfind("0b7c2d3e-1111"));
}

TEST_F(Session, RevokedDeviceIsClosedWith4401) {
  auto e = Enroll(base, code(), "pc", "", "", {});
  ASSERT_TRUE(e) << e.error().Text();
  ASSERT_FALSE(console->SetRevoked(e->identity.deviceID, true));
  auto lk = linkFor(e->identity);
  auto end = lk->Session({});
  EXPECT_FALSE(end.established);
  EXPECT_TRUE(end.err.Is(kErrRefused)) << end.err.Text();
}

TEST_F(Session, ConsoleModesAndPushes) {
  auto e = Enroll(base, code(), "pc", "", "", {});
  ASSERT_TRUE(e) << e.error().Text();
  auto lk = linkFor(e->identity);
  for (const char* mode : {"no-challenge", "empty-nonce"}) {
    SCOPED_TRACE(mode);
    ASSERT_FALSE(console->SetWsMode(mode));
    auto end = lk->Session({});
    EXPECT_FALSE(end.established);
    EXPECT_TRUE(end.err.Is(kErrBadChallenge)) << end.err.Text();
  }
  ASSERT_FALSE(console->SetWsMode("normal"));
  // A pushed time, then a close with another code than 4401: a plain drop.
  std::vector<std::string> times;
  lk->OnTime = [&](common::SysTime t) { times.push_back(common::FormatRFC3339(t)); };
  ASSERT_FALSE(console->Push(e->identity.deviceID, "time", "2026-12-15T06:00:00+01:00"));
  ASSERT_FALSE(console->Push(e->identity.deviceID, "close", "4000"));
  auto end = lk->Session({});
  EXPECT_TRUE(end.established);
  EXPECT_FALSE(end.err.Is(kErrRefused)) << end.err.Text();
  ASSERT_EQ(times.size(), 2u);  // the first message, then the pushed one
  EXPECT_EQ(times[1], "2026-12-15T05:00:00Z");
  ASSERT_FALSE(console->Push(e->identity.deviceID, "close", "4401"));
  end = lk->Session({});
  EXPECT_TRUE(end.err.Is(kErrRefused)) << end.err.Text();
}

}  // namespace
}  // namespace velmora::link
