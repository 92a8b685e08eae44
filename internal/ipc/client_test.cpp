#include "internal/ipc/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "internal/ipc/dial.h"
#include "internal/ipc/server.h"
#include "internal/ipc/test_machine.h"
#include "internal/platform/accounts.h"

namespace velmora::ipc {
namespace {

using namespace std::chrono_literals;

class EchoHandler : public Handler {
 public:
  Result Handle(const std::string&, const Request& req) override {
    if (req.type == "slow") std::this_thread::sleep_for(400ms);
    std::lock_guard lk(mu);
    ids.push_back(req.id);
    return Result{.ok = true, .minutes = req.minutes};
  }
  std::vector<Message> Hello(const std::string&) override { return {}; }
  std::mutex mu;
  std::vector<std::string> ids;
};

// Events as the client emits them, with a wait for the next ones.
class Events {
 public:
  void Push(const Event& e) {
    std::lock_guard lk(mu_);
    got_.push_back(e);
    cv_.notify_all();
  }
  // Waits (bounded, only against a hang) until at least n events came; returns them all.
  std::vector<Event> AtLeast(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return got_.size() >= n; });
    return got_;
  }
  size_t Count(bool Event::*flag) {
    std::lock_guard lk(mu_);
    size_t k = 0;
    for (const auto& e : got_) k += (e.*flag) ? 1 : 0;
    return k;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> got_;
};

std::string Kind(const Event& e) {
  if (e.connected) return "connected";
  if (e.disconnected) return "disconnected";
  if (e.status) return "status";
  if (e.lock) return "lock";
  if (e.blocked) return "blocked";
  if (e.deal) return "deal";
  if (e.announce) return "announce";
  if (e.help) return "help";
  return "?";
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::MakeRoot("ipcc");
    auto l = platform::PipeListener::Create(kPipeName);
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::make_unique<platform::PipeListener>(std::move(*l));
    srv_.Handler = &handler_;
    srv_.SIDOf = ClientSID;
    srv_.PIDOf = ClientPID;
    serving_ = std::jthread([this] { (void)srv_.Serve(*listener_); });
    cl_.Retry = 20ms;
    cl_.OnEvent = [this](const Event& e) { ev_.Push(e); };
    // Keeps a second handle on each connection so a test can break it from outside.
    cl_.Dial = [this]() -> common::Result<platform::PipeConn> {
      auto c = Dial();
      if (c) {
        std::lock_guard lk(mu_);
        lastFd_ = ::dup(c->Fd());
      }
      return c;
    };
  }
  void TearDown() override {
    running_ = {};
    srv_.Close();
    serving_ = {};
    listener_.reset();
    if (lastFd_ >= 0) ::close(lastFd_);
    std::filesystem::remove_all(root_);
  }
  void StartClient() {
    running_ = std::jthread([this](std::stop_token st) { cl_.Run(st); });
  }
  void Break() {
    std::lock_guard lk(mu_);
    ::shutdown(lastFd_, SHUT_RDWR);
    ::close(lastFd_);
    lastFd_ = -1;
  }
  // A Do that retries while the client is still dialling.
  common::Result<Result> DoWhenUp(Request r) {
    for (int i = 0; i < 2000; ++i) {
      auto res = cl_.Do({}, r);
      if (res || !res.error().Is(kErrUnreachable)) return res;
      std::this_thread::sleep_for(5ms);
    }
    return kErrUnreachable;
  }

  std::filesystem::path root_;
  EchoHandler handler_;
  std::unique_ptr<platform::PipeListener> listener_;
  Server srv_;
  std::jthread serving_;
  Client cl_;
  Events ev_;
  std::mutex mu_;
  int lastFd_ = -1;
  std::jthread running_;
};

TEST_F(ClientTest, IdsRunOnAcrossReconnections) {
  StartClient();
  for (int i = 1; i <= 6; ++i) {
    auto r = DoWhenUp(Request{.type = "use_bank", .minutes = i});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->id, "r" + std::to_string(i));
    EXPECT_EQ(r->minutes, i);
  }
  Break();
  ev_.AtLeast(3);  // connected, disconnected
  auto r = DoWhenUp(Request{.type = "use_bank"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->id, "r7");
  std::lock_guard lk(handler_.mu);
  EXPECT_EQ(handler_.ids.back(), "r7");
  EXPECT_EQ(std::count(handler_.ids.begin(), handler_.ids.end(), "r1"), 1);
}

TEST_F(ClientTest, PongThenStatusGivesOneConnected) {
  StartClient();
  ev_.AtLeast(1);
  // The system account gets no hello set: the pong is the first answer.
  ASSERT_EQ(srv_.Push({}, Status{.childId = "c1", .child = "Léa", .allowed = true}), 1);
  ASSERT_EQ(srv_.Push({}, Lock{}), 1);
  ASSERT_EQ(srv_.Push({}, ExtRules{}), 1);
  ASSERT_EQ(srv_.Push({}, Blocked{.domain = "jeu.example", .category = "games"}), 1);
  auto got = ev_.AtLeast(4);
  std::vector<std::string> kinds;
  for (const auto& e : got) kinds.push_back(Kind(e));
  EXPECT_EQ(kinds, (std::vector<std::string>{"connected", "status", "lock", "blocked"}));
  EXPECT_EQ(got[1].status->child, "Léa");
  EXPECT_EQ(got[3].blocked->domain, "jeu.example");
}

TEST_F(ClientTest, LateAndUnclaimedRepliesAreDropped) {
  cl_.ReplyWait = 50ms;
  StartClient();
  ev_.AtLeast(1);
  // Nobody waits for r99.
  ASSERT_EQ(srv_.Push({}, Result{.type = "result", .id = "r99", .ok = true}), 1);
  auto slow = cl_.Do({}, Request{.type = "slow"});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), kErrNoReply);
  EXPECT_EQ(slow.error().Text(), "le service ne répond pas");
  // The late reply to r1 finds no slot; the next request, served after it, gets its own.
  cl_.ReplyWait = 5s;
  auto next = cl_.Do({}, Request{.type = "use_bank", .minutes = 3});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->id, "r2");
  EXPECT_EQ(next->minutes, 3);
  EXPECT_EQ(ev_.Count(&Event::connected), 1u);
  EXPECT_EQ(ev_.Count(&Event::disconnected), 0u);
}

TEST_F(ClientTest, WaitingRequestFailsWhenTheConnectionBreaks) {
  auto none = cl_.Do({}, Request{.type = "use_bank"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kErrUnreachable);
  EXPECT_EQ(cl_.write(Request{.type = "input", .idleSec = 0}), kErrUnreachable);
  EXPECT_EQ(cl_.Seq(), 0u);

  StartClient();
  ev_.AtLeast(1);
  auto waiting = std::async(std::launch::async, [&] { return cl_.Do({}, Request{.type = "slow"}); });
  std::this_thread::sleep_for(100ms);
  Break();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrUnreachable);

  // A cancelled wait ends at once with the cancellation.
  ev_.AtLeast(3);
  std::stop_source cancel;
  auto waiting2 = std::async(std::launch::async, [&] {
    for (int i = 0; i < 2000; ++i) {
      auto res = cl_.Do(cancel.get_token(), Request{.type = "slow"});
      if (!res && res.error().Is(kErrUnreachable)) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      return res;
    }
    return common::Result<Result>(kErrUnreachable);
  });
  std::this_thread::sleep_for(150ms);
  cancel.request_stop();
  auto c = waiting2.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), kErrCanceled);
}

TEST_F(ClientTest, CancellingEndsRunWithoutThePause) {
  cl_.Retry = std::chrono::hours(1);
  StartClient();
  ev_.AtLeast(1);
  auto stopped = std::async(std::launch::async, [&] { running_ = {}; });
  // Bounded only against a hang: with the hour-long pause taken, this would never return.
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  auto got = ev_.AtLeast(2);
  EXPECT_TRUE(got.back().disconnected);
}

TEST_F(ClientTest, KeepAlivePingsKeepTheConnectionOpen) {
  srv_.Idle = 300ms;
  cl_.KeepAlive = 50ms;
  StartClient();
  ev_.AtLeast(1);
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(ev_.Count(&Event::disconnected), 0u);
  EXPECT_EQ(srv_.Admitted(), 1u);
}

// The child's own server under the pipe's name: the client refuses it before writing.
TEST(ClientImpostor, PipeOfAChildAccountIsRefusedAndGetsNothing) {
  auto user = testing::LinuxUser::Make("ipci");
  ASSERT_TRUE(user.ok());
  auto root = testing::MakeRoot("ipci");
  auto acct = platform::AddAccount("Léo", user.uid, false);
  ASSERT_TRUE(acct) << acct.error().Text();
  auto path = platform::PipePath("velmora");
  std::filesystem::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0777);
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    // Counts what the first caller writes until it hangs up.
    int c = ::accept(fd, nullptr, nullptr);
    long total = 0;
    char buf[256];
    for (ssize_t n; (n = ::read(c, buf, sizeof(buf))) > 0;) total += n;
    (void)!::write(report[1], &total, sizeof(total));
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);

  Client cl;
  std::mutex mu;
  std::vector<std::string> errs;
  std::condition_variable cv;
  cl.Retry = 1h;
  cl.Dial = [&]() -> common::Result<platform::PipeConn> {
    auto c = Dial();
    if (!c) {
      std::lock_guard lk(mu);
      errs.push_back(c.error().Text());
      cv.notify_all();
    }
    return c;
  };
  {
    std::jthread run([&](std::stop_token st) { cl.Run(st); });
    std::unique_lock lk(mu);
    cv.wait_for(lk, 20s, [&] { return !errs.empty(); });
  }
  long total = -1;
  EXPECT_EQ(::read(report[0], &total, sizeof(total)), ssize_t(sizeof(total)));
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(report[0]);
  std::filesystem::remove_all(root);
  user.Remove();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], "ipc : le tube n'appartient pas au service (propriétaire " + acct->sid + ")");
  EXPECT_EQ(total, 0);
}

TEST(ReadClientLine, SkipsWhatItCannotUse) {
  struct Case {
    std::string line;
    bool read;
    std::string type;
  } cases[] = {
      {"pas du json", false, ""},
      {R"({"id":"r1","ok":true})", false, ""},
      {R"({"type":"status","allowed":"oui"})", false, ""},
      {R"({"type":"result","id":"r1","ok":"oui"})", false, ""},
      {R"({"type":"deal_counter","minutes":"20"})", false, ""},
      {R"({"type":"ext_rules"})", true, "ext_rules"},
      {R"({"type":"nouveau","x":1})", true, "nouveau"},
      {R"({"type":"lock"})", true, "lock"},
      {R"({"type":"pong","ok":true})", true, "pong"},
      {R"({"type":"help","category":"harcelement"})", true, "help"},
  };
  for (const auto& c : cases) {
    auto got = ReadClientLine(c.line);
    EXPECT_EQ(got.has_value(), c.read) << c.line;
    if (got) {
      EXPECT_EQ(got->type, c.type) << c.line;
    }
  }
  auto l = ReadClientLine(R"({"type":"lock"})");
  ASSERT_TRUE(l && l->event);
  EXPECT_TRUE(l->event->lock);
  EXPECT_FALSE(ReadClientLine(R"({"type":"ext_rules"})")->event);
}

}  // namespace
}  // namespace velmora::ipc
