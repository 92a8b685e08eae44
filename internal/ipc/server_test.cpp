/*
 * Exercises the server over a real local socket, with clients connecting under different accounts,
 * and HandleLine once on its own. The fixture creates an account for the child, wires a
 * FakeHandler and the real identification functions into the server, and runs Serve on its own
 * thread once a test calls Start. Tests then read replies line by line, where the order of lines
 * shows what the server did first. Errors reported by the server are collected for checking.
 */
#include "internal/ipc/server.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/ipc/dial.h"
#include "internal/ipc/lines.h"
#include "internal/ipc/test_machine.h"
#include "internal/platform/accounts.h"

namespace velmora::ipc {
namespace {

using namespace std::chrono_literals;
using platform::PipeConn;

// Records what reaches it and greets only the child's account. The server calls it from connection
// threads, hence the mutex around the records.
class FakeHandler : public Handler {
 public:
  std::string child;
  Result Handle(const std::string&, const Request& req) override {
    // Thrown before anything is recorded, so "boom" does not show up in seen.
    if (req.type == "boom") throw std::runtime_error("plantage");
    std::lock_guard lk(mu);
    seen.push_back(req.type);
    pids.push_back(req.PID);
    // Type and id are left empty to show that the server fills them in.
    return Result{.ok = true};
  }
  std::vector<Message> Hello(const std::string& sid) override {
    if (sid != child) return {};
    return {Status{.childId = "c1", .child = "Léa"}, DealCounter{.requestId = "q1", .minutes = 20}};
  }
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<uint32_t> pids;
};

// A client end with a line reader and a generous deadline (the wait only bounds a hang).
struct Cli {
  // The connection lives behind a pointer so that its address stays the same when a Cli moves
  // inside a vector. conn is declared before rd because the reader is built from it.
  explicit Cli(PipeConn c) : conn(std::make_unique<PipeConn>(std::move(c))), rd(*conn) {}
  bool Send(std::string_view line) {
    return !conn->Write(std::string(line) + "\n", std::chrono::steady_clock::now() + 10s);
  }
  common::Result<std::string> Read() { return rd.ReadLine(std::chrono::steady_clock::now() + 20s); }
  std::unique_ptr<PipeConn> conn;
  LineReader rd;
};

class ServerTest : public ::testing::Test {
 protected:
  // One system user serves the whole suite; the root directory, account entry and listener are
  // made anew for each test.
  static void SetUpTestSuite() { user_ = testing::LinuxUser::Make("ipc"); }
  static void TearDownTestSuite() { user_.Remove(); }

  void SetUp() override {
    ASSERT_TRUE(user_.ok());
    root_ = testing::MakeRoot("ipc");
    auto acct = platform::AddAccount("Léa", user_.uid, false);
    ASSERT_TRUE(acct) << acct.error().Text();
    childSid_ = acct->sid;
    handler_.child = childSid_;
    auto l = platform::PipeListener::Create(kPipeName);
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::make_unique<platform::PipeListener>(std::move(*l));
    srv_.Handler = &handler_;
    srv_.SIDOf = ClientSID;
    srv_.PIDOf = ClientPID;
    // Above the default of 4, so the limit test shows that the setting is honoured.
    srv_.PerSID = 12;
    // Short enough for the silent-client test to finish quickly; tests that hold connections open
    // raise it before Start.
    srv_.FirstLine = 300ms;
    srv_.OnError = [this](const common::Error& e) {
      std::lock_guard lk(errMu_);
      errors_.push_back(e.Text());
    };
  }
  // Kept apart from SetUp so that a test can still change the server's settings before the serving
  // thread reads them.
  void Start() {
    serving_ = std::jthread([this] { serveErr_ = srv_.Serve(*listener_); });
  }
  // The order matters: Close ends the accept loop, assigning an empty jthread joins it, and only
  // then may the listener go, since Serve uses it until it returns.
  void TearDown() override {
    srv_.Close();
    serving_ = {};
    listener_.reset();
    std::filesystem::remove_all(root_);
  }
  Cli AsChild() { return Cli(testing::ConnectAs(user_.uid, user_.gid, platform::PipePath(kPipeName))); }
  Cli AsSystem() {
    auto c = Dial();
    EXPECT_TRUE(c) << c.error().Text();
    // A failed dial is recorded above and replaced by a connection without a descriptor, so no
    // empty result is dereferenced.
    return Cli(c ? std::move(*c) : PipeConn(-1));
  }
  std::vector<std::string> Errors() {
    std::lock_guard lk(errMu_);
    return errors_;
  }

  static inline testing::LinuxUser user_;
  std::filesystem::path root_;
  std::string childSid_;
  FakeHandler handler_;
  std::unique_ptr<platform::PipeListener> listener_;
  Server srv_;
  // Written by the serving thread, so it may be read only after that thread has been joined.
  common::Error serveErr_;
  std::jthread serving_;
  std::mutex errMu_;
  std::vector<std::string> errors_;
};

// The child gets five lines for one ping: two of greeting on admission, the pong, then the
// greeting again because a ping asks for it.
TEST_F(ServerTest, PingGetsHelloPongHelloAndOthersGetNoHello) {
  Start();
  Cli child = AsChild();
  ASSERT_TRUE(child.Send(R"({"type":"ping"})"));
  std::vector<std::string> want = {
      Encode(Status{.childId = "c1", .child = "Léa"}), Encode(DealCounter{.requestId = "q1", .minutes = 20}),
      R"({"type":"pong","ok":true})",
      Encode(Status{.childId = "c1", .child = "Léa"}), Encode(DealCounter{.requestId = "q1", .minutes = 20})};
  for (const auto& w : want) {
    auto l = child.Read();
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ(*l, w);
  }
  // The system account has no greeting, so its first line is already the pong.
  Cli sys = AsSystem();
  ASSERT_TRUE(sys.Send(R"({"type":"ping","id":"r1"})"));
  auto l = sys.Read();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, R"({"type":"pong","id":"r1","ok":true})");
  // A request without id is handled but not answered; the next answer is the ping's.
  ASSERT_TRUE(sys.Send(R"({"type":"input","idle_sec":0})"));
  // Send adds the LF, so this line ends in CR LF; the CR must not disturb the parsing.
  ASSERT_TRUE(sys.Send("{\"type\":\"use_bank\",\"id\":\"r2\"}\r"));
  l = sys.Read();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, R"({"type":"result","id":"r2","ok":true})");
  std::lock_guard lk(handler_.mu);
  // The order is certain although two connections are involved: the child's replies were all read
  // before the second client was opened, and one connection handles its lines in turn.
  EXPECT_EQ(handler_.seen, (std::vector<std::string>{"ping", "ping", "input", "use_bank"}));
  EXPECT_NE(handler_.pids.back(), 0u);
}

TEST_F(ServerTest, InvalidLinesAndCrashesKeepTheConnection) {
  Start();
  Cli c = AsSystem();
  const std::string invalid = R"({"type":"result","ok":false,"error":"message invalide"})";
  // Not JSON, no type, an empty type and a number where a boolean belongs. None of the answers
  // repeats the id "r9".
  for (const char* line : {"pas du json", R"({"id":"r9"})", R"({"type":"","id":"r9"})", R"({"type":"x","on":1,"id":"r9"})"}) {
    ASSERT_TRUE(c.Send(line));
    auto l = c.Read();
    ASSERT_TRUE(l) << line;
    EXPECT_EQ(*l, invalid) << line;
  }
  ASSERT_TRUE(c.Send(R"({"type":"boom","id":"r3"})"));
  auto l = c.Read();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, R"({"type":"result","id":"r3","ok":false,"error":"erreur interne"})");
  // Proves that the connection outlived both the invalid lines and the exception.
  ASSERT_TRUE(c.Send(R"({"type":"ping"})"));
  l = c.Read();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, R"({"type":"pong","ok":true})");
  auto errs = Errors();
  // Only the exception is reported; invalid lines are answered but not passed to OnError.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], "panique dans le traitement d'un message \"boom\" : plantage");
}

TEST_F(ServerTest, LineLimit) {
  Start();
  const std::string head = R"({"type":"ping","id":"r1","app":")";
  // The 2 stands for the closing quote and brace. The head is 32 bytes, so 65501 letters are
  // added: 32 + 65501 + 2 = 65535, the longest line allowed.
  std::string exact = head + std::string(kMaxLine - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), kMaxLine);
  Cli ok = AsSystem();
  ASSERT_TRUE(ok.Send(exact));
  auto l = ok.Read();
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(*l, R"({"type":"pong","id":"r1","ok":true})");

  // One more letter gives 65536 bytes, just past the limit.
  std::string over = head + std::string(kMaxLine - head.size() - 1, 'a') + "\"}";
  Cli tooLong = AsSystem();
  // The result is ignored because the server may close the connection while the rest is still
  // being written.
  tooLong.Send(over);
  // Ended without an answer (end of data, or a reset when the server left bytes unread).
  EXPECT_FALSE(tooLong.Read());
}

TEST_F(ServerTest, SilentClientIsClosedAndNeverCounted) {
  Start();
  Cli silent = AsChild();
  auto l = silent.Read();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(kErrEndOfData)) << l.error().Text();
  // No wait is needed before these checks: serveOne updates its counts and lists before it closes
  // the connection, and the client has already seen the end.
  EXPECT_EQ(srv_.Admitted(), 0u);
  EXPECT_EQ(srv_.Pending(), 0);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ServerTest, PerAccountLimitClosesTheThirteenthWithoutReply) {
  // Leaves more time for each first line, so that a slow machine does not lose one of the twelve
  // clients.
  srv_.FirstLine = 3s;
  Start();
  std::vector<Cli> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(AsChild());
    ASSERT_TRUE(clients.back().Send(R"({"type":"ping","id":"p"})"));
    // Reading all five lines shows that the client is admitted and leaves nothing unread, so the
    // next line it gets is a push.
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(clients.back().Read());  // hello, pong, hello
  }
  EXPECT_EQ(srv_.Admitted(), 12u);
  EXPECT_EQ(srv_.PIDs(childSid_).size(), 12u);
  // The twelve others hold every place of the account, so this one is closed after its first line,
  // without a reply.
  Cli extra = AsChild();
  ASSERT_TRUE(extra.Send(R"({"type":"ping","id":"p"})"));
  auto l = extra.Read();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(kErrEndOfData));
  // Another account is not held back by the child's connections.
  Cli sys = AsSystem();
  ASSERT_TRUE(sys.Send(R"({"type":"ping"})"));
  ASSERT_TRUE(sys.Read());

  // Pushes reach the admitted connections, filtered by account.
  EXPECT_EQ(srv_.Push([&](const std::string& sid) { return sid == childSid_; }, Lock{}), 12);
  // The child's connections are skipped by the empty optional, so one successful write remains,
  // the one to the system client.
  EXPECT_EQ(srv_.PushEach([&](const std::string& sid) -> std::optional<Message> {
    if (sid == childSid_) return std::nullopt;
    return ExtRules{};
  }),
            1);
  // This is the system client's next line after the pong, which also shows that the filtered lock
  // message did not reach it.
  l = sys.Read();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, R"({"type":"ext_rules"})");
  l = clients[3].Read();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, R"({"type":"lock"})");
}

// A live listener keeps its name to itself, whereas a leftover socket file must not stop a new
// one.
TEST_F(ServerTest, SecondInstanceCannotTakeThePipeAndStaleOneIsReplaced) {
  Start();
  auto second = platform::PipeListener::Create(kPipeName);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(platform::kErrPipeBusy));
  srv_.Close();
  // Joins the serving thread, which makes reading serveErr_ below valid. An end caused by Close
  // must not count as an error.
  serving_ = {};
  EXPECT_TRUE(serveErr_.ok()) << serveErr_.Text();
  // A socket file left behind without a live server does not block the next start.
  listener_.reset();
  auto path = platform::PipePath(kPipeName);
  // Binding creates the socket file, and closing the descriptor does not remove it: the same state
  // a service that ended abruptly leaves behind.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);
  auto again = platform::PipeListener::Create(kPipeName);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST_F(ServerTest, DialRefusesAPipeOwnedByAnOrdinaryAccount) {
  // The child's own server on a socket it may create; the client must not trust it.
  auto dir = root_ / "child";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  auto path = dir / "velmora";
  // The child process writes one byte here once it is listening, so the connection below cannot
  // come too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, because after setuid the process would no longer have the right
    // to do it. _exit is used throughout so that the copy does not run the test program's cleanup.
    if (::setgid(user_.gid) != 0 || ::setuid(user_.uid) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char b;
  // If the child process fails before writing, its end closes and this read returns 0, so the test
  // fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  // Connects by hand because the socket is not at the service's own path; ServerIsSystem is then
  // checked on that connection directly.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  PipeConn conn(fd);
  auto err = ServerIsSystem(conn);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ipc : le tube n'appartient pas au service (propriétaire " + childSid_ + ")");

  // The counterpart: the service's real pipe passes the same kind of check through Dial.
  Start();
  auto ok = Dial();
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST_F(ServerTest, UnknownUidIsRefused) {
  Start();
  // A uid with no account in the model.
  Cli stranger(testing::ConnectAs(user_.uid + 7919, user_.gid, platform::PipePath(kPipeName)));
  // Refused as it connects: the write may already find the connection closed.
  (void)stranger.Send(R"({"type":"ping"})");
  auto l = stranger.Read();
  ASSERT_FALSE(l);
  // Already complete at this point, as Serve reports the refusal before the connection goes out of
  // scope and closes.
  auto errs = Errors();
  ASSERT_EQ(errs.size(), 1u);
  // rfind with position 0 tests for a prefix. The two labels come from Serve and ClientSID, each
  // wrapping the error below it; the last part is left open.
  EXPECT_EQ(errs[0].rfind("identification de l'appelant : ImpersonateNamedPipeClient : ", 0), 0u) << errs[0];
}

}  // namespace
}  // namespace velmora::ipc

namespace velmora::ipc {
namespace {

// Silent connections, from an account the machine does not know and from a known one, must
// not leave the child's interface without an answer.
TEST_F(ServerTest, SilentCrowdsDoNotStarveTheChild) {
  // Long enough that the silent connections keep their pending places while the child is being
  // served.
  srv_.FirstLine = 10s;
  Start();
  std::vector<Cli> crowd;
  for (int i = 0; i < 40; ++i)
    crowd.emplace_back(testing::ConnectAs(user_.uid + 7919, user_.gid, platform::PipePath(kPipeName)));
  // Of these at most 8 can wait at a time, so 24 of the 32 shared places stay free. The rest are
  // closed without a report.
  for (int i = 0; i < 40; ++i) crowd.push_back(AsSystem());
  Cli child = AsChild();
  ASSERT_TRUE(child.Send(R"({"type":"ping","id":"p"})"));
  bool pong = false;
  // Three reads are enough: two greeting lines may come before the pong.
  for (int i = 0; i < 3 && !pong; ++i) {
    auto l = child.Read();
    ASSERT_TRUE(l) << l.error().Text();
    pong = l->find(R"("type":"pong")") != std::string::npos;
  }
  EXPECT_TRUE(pong);
  // Only the silent system connections can still be pending; the child gave its place back with
  // its first line.
  EXPECT_LE(srv_.Pending(), 8);
  // The strangers were refused as they came, each reported.
  auto errs = Errors();
  // Refusals for lack of a pending place are not reported, so the count matches the unknown
  // callers alone.
  EXPECT_EQ(errs.size(), 40u);
}

// A reply carrying text that is not UTF-8 (a page title relayed from a browser) is answered,
// with the bad bytes replaced, instead of ending the service.
TEST(HandleLine, InvalidUTF8InAReplyIsReplaced) {
  class Bad : public Handler {
   public:
    Result Handle(const std::string&, const Request&) override {
      Result r;
      r.ok = true;
      // 0xC3 announces a second byte that never comes, and 0xFF below cannot occur in UTF-8 at
      // all.
      r.data = common::Json{{"title", std::string("caf\xc3")}};
      r.error = std::string("\xff");
      return r;
    }
    std::vector<Message> Hello(const std::string&) override { return {}; }
  } h;
  std::vector<std::string> errs;
  // Calls the function directly, without pipe or server. The id is needed, since without one there
  // would be no reply to inspect.
  auto out = HandleLine(h, "S-1", 1, R"({"type":"x","id":"r1"})", [&](const common::Error& e) { errs.push_back(e.Text()); });
  ASSERT_TRUE(out.reply);
  // Each bad byte becomes EF BF BD, the UTF-8 form of the replacement character, both in the error
  // text and inside the data.
  EXPECT_EQ(*out.reply, "{\"type\":\"result\",\"id\":\"r1\",\"ok\":true,\"error\":\"\xef\xbf\xbd\",\"data\":{\"title\":\"caf\xef\xbf\xbd\"}}");
}

}  // namespace
}  // namespace velmora::ipc
