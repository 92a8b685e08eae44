// The filter on a loopback port, driven by dig, with dnsmasq on another loopback port as its
// upstream (serving the test names itself, forwarding nowhere).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/dnsfilter/dnsfilter.h"
#include "internal/dnsfilter/net.h"
#include "internal/dnsfilter/testutil.h"

// Checks the server through real sockets: what a client gets back for each decision, how upstreams
// are asked, and how TCP connections and startup behave. ServerWireTest starts dnsmasq and then
// one Server for its whole suite, and its tests go through dig, whose text output is parsed into a
// Dig, or through rawUdp for hand-built packets. The other tests start their own Server, with
// plain sockets as peers where they need them, and do without the external programs. The suite's
// events collect in one list under eventsMu that lives across tests, so a test searches it or
// compares counts before and after.
extern char** environ;

namespace velmora::dnsfilter {
namespace {

using namespace std::chrono_literals;

bool have(const char* prog) {
  const std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Returns what the command wrote to stdout; stderr is included only if the command redirects it.
// The exit status is dropped, and a failed popen gives an empty string.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// A loopback port free for both UDP and TCP at the time of asking.
int freePort() {
  for (int tries = 0; tries < 50; ++tries) {
    Fd u(::socket(AF_INET, SOCK_DGRAM, 0));
    // The zeroed port makes the kernel pick a UDP port, and getsockname writes that number back
    // into a, so the TCP bind below tries the same one. If TCP already uses it, the next turn
    // starts again with port 0.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (::bind(u.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    ::getsockname(u.get(), reinterpret_cast<sockaddr*>(&a), &l);
    Fd t(::socket(AF_INET, SOCK_STREAM, 0));
    if (::bind(t.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return ntohs(a.sin_port);
  }
  return 0;
}

// One dig answer, read from its text output.
struct Dig {
  // Stays empty when dig printed no header, as after a timeout, so it then equals neither NOERROR
  // nor SERVFAIL.
  std::string status;
  std::string flags;
  std::vector<std::vector<std::string>> answer;  // fields of each answer line
  size_t size = 0;
};

Dig dig(int port, const std::string& args) {
  const std::string out =
      run("dig @127.0.0.1 -p " + std::to_string(port) + " +time=5 +tries=1 +nocookie " + args + " 2>&1");
  Dig d;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("status: ([A-Z]+)"))) d.status = m[1];
  if (std::regex_search(out, m, std::regex(";; flags: ([a-z ]*);"))) d.flags = m[1];
  if (std::regex_search(out, m, std::regex("MSG SIZE +rcvd: ([0-9]+)"))) d.size = std::stoul(m[1]);
  std::istringstream in(out);
  std::string line;
  bool inAnswer = false;
  while (std::getline(in, line)) {
    if (line.starts_with(";; ANSWER SECTION:")) {
      inAnswer = true;
      continue;
    }
    if (!inAnswer) continue;
    // A blank line ends the answer section; without this stop, the statistics that follow would be
    // read as records.
    if (line.empty()) break;
    // Splits on white space: "blocked.test. 60 IN AAAA ::" gives five fields, with the name at
    // index 0 and the data at index 4.
    std::istringstream f(line);
    std::vector<std::string> fields;
    std::string w;
    while (f >> w) fields.push_back(w);
    d.answer.push_back(fields);
  }
  return d;
}

class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers refer into the caller's strings, which outlive the spawn call. The cast only
    // satisfies the char* const[] parameter, and the null pointer after the loop ends the list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn does not search PATH, so the first argument has to be a path to the program.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    // The check matters because kill(-1) would signal every process the user may signal, and -1 is
    // the value kept after a failed spawn. Waiting after SIGTERM reaps the child before the
    // destructor returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class ServerWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves dnsmasq null, which SetUp turns into a skip of each test instead of a
    // failure.
    if (!have("dig") || !have("dnsmasq")) return;
    upstreamPort = freePort();
    // Staying in the foreground keeps the spawned pid the one that serves, so the SIGTERM from
    // Process reaches it. The empty configuration, hosts and resolver settings keep the machine's
    // own setup out of the answers, and --local makes names under test answered from the records
    // given here alone.
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                     "--keep-in-foreground",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--conf-file=/dev/null",
                                     "--pid-file=",
                                     "--bind-interfaces",
                                     "--listen-address=127.0.0.1",
                                     "--port=" + std::to_string(upstreamPort),
                                     "--local=/test/",
                                     "--user=root",
                                     "--host-record=target.test,192.0.2.55",
                                     "--host-record=www.example.test,192.0.2.10"};
    // Thirty TXT records of about 100 bytes: an answer of about 3.4 kB.
    for (int i = 0; i < 30; ++i)
      argv.push_back("--txt-record=big.test," + std::to_string(100 + i) + std::string(97, 'x'));
    dnsmasq = std::make_unique<Process>(argv);
    // Spawning returns before dnsmasq is listening, so it is asked until the first good answer,
    // with a pause between tries.
    for (int i = 0; i < 100; ++i) {
      if (dig(upstreamPort, "www.example.test A").status == "NOERROR") break;
      std::this_thread::sleep_for(50ms);
    }

    server = std::make_unique<Server>();
    server->Upstreams = {"127.0.0.1:" + std::to_string(upstreamPort)};
    // Has to be set before Start, which otherwise fails with kErrNoDecide.
    server->Decide = decide;
    server->OnEvent = [](const Event& e) {
      std::lock_guard l(eventsMu);
      events.push_back(e);
    };
    auto addr = server->Start("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().Text();
    port = std::stoi(addr->substr(addr->rfind(':') + 1));
  }
  static void TearDownTestSuite() {
    // Null when the suite was skipped. The server stops first, while its upstream is still
    // running.
    if (server) server->Shutdown();
    server.reset();
    dnsmasq.reset();
  }
  void SetUp() override {
    if (!dnsmasq) GTEST_SKIP() << "dig or dnsmasq missing";
  }

  static Decision decide(std::string_view n) {
    if (n == "blocked.test" || n.ends_with(".blocked.test")) return {Action::Block, "", "adult", "category"};
    if (n == "safe.test") return {Action::Rewrite, "target.test", "", "safesearch"};
    return {};
  }

  static inline std::unique_ptr<Process> dnsmasq;
  static inline std::unique_ptr<Server> server;
  static inline int upstreamPort = 0;
  static inline int port = 0;
  static inline std::mutex eventsMu;
  static inline std::vector<Event> events;
};

TEST_F(ServerWireTest, BlockedNamesAnswerLocally) {
  struct Case {
    std::string args;
    std::vector<std::string> answer;  // empty: no record
  };
  const std::vector<Case> cases = {
      {"Www.Blocked.TEST. A", {"Www.Blocked.TEST.", "60", "IN", "A", "0.0.0.0"}},
      {"blocked.test AAAA", {"blocked.test.", "60", "IN", "AAAA", "::"}},
      {"blocked.test MX", {}},
      {"+tcp WWW.blocked.test A", {"WWW.blocked.test.", "60", "IN", "A", "0.0.0.0"}},
  };
  for (const auto& c : cases) {
    const Dig d = dig(port, c.args);
    EXPECT_EQ(d.status, "NOERROR") << c.args;
    if (c.answer.empty()) {
      EXPECT_TRUE(d.answer.empty()) << c.args;
    } else {
      ASSERT_EQ(d.answer.size(), 1u) << c.args;
      EXPECT_EQ(d.answer[0], c.answer) << c.args;
    }
  }
  std::lock_guard l(eventsMu);
  ASSERT_FALSE(events.empty());
  bool seen = false;
  for (const auto& e : events)
    if (e.domain == "www.blocked.test" && e.qtype == 1 && e.action == Action::Block && e.category == "adult")
      seen = true;
  EXPECT_TRUE(seen);
}

TEST_F(ServerWireTest, RewrittenAddressesComeFromTheTarget) {
  const Dig d = dig(port, "Safe.Test A");
  EXPECT_EQ(d.status, "NOERROR");
  ASSERT_EQ(d.answer.size(), 2u);
  EXPECT_EQ(d.answer[0], (std::vector<std::string>{"Safe.Test.", "60", "IN", "CNAME", "target.test."}));
  ASSERT_EQ(d.answer[1].size(), 5u);
  EXPECT_EQ(d.answer[1][0], "target.test.");
  EXPECT_EQ(d.answer[1][4], "192.0.2.55");
}

TEST_F(ServerWireTest, AllowedNamesAreForwarded) {
  const Dig d = dig(port, "www.example.test A");
  EXPECT_EQ(d.status, "NOERROR");
  ASSERT_EQ(d.answer.size(), 1u);
  EXPECT_EQ(d.answer[0][4], "192.0.2.10");
}

TEST_F(ServerWireTest, UdpAnswersAreTruncatedToTheClientsSize) {
  struct Case {
    std::string args;
    size_t limit;
  };
  // An advertised size of 4096 is capped at 1232, a smaller one of 800 is kept, and a query
  // without EDNS gets the classic 512.
  const std::vector<Case> cases = {
      {"+bufsize=4096", 1232},
      {"+bufsize=800", 800},
      {"+noedns", 512},
  };
  for (const auto& c : cases) {
    // With +ignore dig keeps the truncated reply instead of asking again over TCP.
    const Dig d = dig(port, "+ignore " + c.args + " big.test TXT");
    EXPECT_EQ(d.status, "NOERROR") << c.args;
    EXPECT_LE(d.size, c.limit) << c.args;
    // Each record takes 113 bytes: 100 of text, one length byte and 12 for a compressed name and
    // the fixed fields. A reply filled with whole records therefore ends less than 150 bytes below
    // its limit, and a larger gap would mean that records which fit were left out.
    EXPECT_GT(d.size, c.limit - 150) << c.args;
    EXPECT_NE(d.flags.find("tc"), std::string::npos) << c.args;
  }
  const Dig t = dig(port, "+tcp +bufsize=4096 big.test TXT");
  EXPECT_EQ(t.answer.size(), 30u);
  EXPECT_EQ(t.flags.find("tc"), std::string::npos);
  EXPECT_GT(t.size, 3000u);
}

// Sends raw bytes over UDP and returns the reply (empty after 3 s of silence).
std::vector<uint8_t> rawUdp(int port, const std::vector<uint8_t>& q) {
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(s.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{s.get(), POLLIN, 0};
  if (::poll(&p, 1, 3000) != 1) return {};
  std::vector<uint8_t> buf(65535);
  const ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
  // A failed recv returns -1 and becomes an empty reply, the same result as the timeout above.
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

TEST_F(ServerWireTest, TwoQuestionsGetNotimp) {
  size_t before;
  {
    // The lock is released before the query is sent; held any longer, it would block the event
    // callback, which takes the same mutex.
    std::lock_guard l(eventsMu);
    before = events.size();
  }
  const auto r = rawUdp(port, testutil::MakeQuery("blocked.test", 1, {.questions = 2}));
  ASSERT_GE(r.size(), 12u);
  // The low four bits of the fourth header byte are the response code, and 4 is NOTIMP. The length
  // check before it covers the fixed 12-byte header.
  EXPECT_EQ(r[3] & 0xF, 4);
  std::lock_guard l(eventsMu);
  EXPECT_EQ(events.size(), before);
}

TEST_F(ServerWireTest, SilentUpstreamGivesServfailWithinTheBudget) {
  // An upstream socket that never answers; it also shows which queries went upstream.
  Fd silent(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&a), &l);

  Server s;
  s.Upstreams = {"127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
  s.Decide = decide;
  auto addr = s.Start("127.0.0.1:0");
  ASSERT_TRUE(addr);
  const int p = std::stoi(addr->substr(addr->rfind(':') + 1));
  // Takes one waiting datagram off the socket without blocking, so each call consumes what it
  // reports.
  auto pending = [&] {
    std::vector<uint8_t> buf(512);
    return ::recv(silent.get(), buf.data(), buf.size(), MSG_DONTWAIT) > 0;
  };

  // This query must come before the forwarded one below, whose datagram would otherwise make the
  // first pending() check true.
  const Dig txt = dig(p, "safe.test TXT");
  EXPECT_EQ(txt.status, "NOERROR");
  EXPECT_TRUE(txt.answer.empty());
  EXPECT_FALSE(pending()) << "a rewritten TXT query never goes upstream";

  // dig gives up after 5 s: an answer at all means it came within the 1.8 s budget plus slack.
  const Dig d = dig(p, "www.example.test A");
  EXPECT_EQ(d.status, "SERVFAIL");
  EXPECT_TRUE(pending());
  s.Shutdown();
}

TEST(ServerStartTest, RefusesWithoutDecideOrWhenTcpIsTaken) {
  Server none;
  auto r = none.Start("127.0.0.1:0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrNoDecide));
  EXPECT_EQ(r.error().Text(), "dnsfilter : Decide manquant");

  // Hold the TCP side of a port: Start fails and gives the UDP side back.
  Fd t(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  ASSERT_EQ(::bind(t.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(t.get(), 1), 0);
  ::getsockname(t.get(), reinterpret_cast<sockaddr*>(&a), &l);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  Server s;
  // With Decide set, the failure below can't be the kErrNoDecide case tested above.
  s.Decide = [](std::string_view) { return Decision{}; };
  EXPECT_FALSE(s.Start(addr));
  // The failed Server is still in scope here, so this bind succeeds only if Start itself let go of
  // the UDP port.
  Fd u(::socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(::bind(u.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the UDP socket was closed";
}

// Connects to the server's TCP side on loopback.
Fd tcpConnect(int port) {
  Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  // Bounds each recv to 3 s, so a server that neither answers nor closes fails the test instead of
  // hanging it.
  timeval tv{3, 0};
  ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return c;
}

// One query over an open TCP connection; the reply, or empty when the connection is closed.
std::vector<uint8_t> tcpAsk(int fd, const std::vector<uint8_t>& q) {
  std::vector<uint8_t> out(2 + q.size());
  wire::Put16(out, 0, static_cast<uint16_t>(q.size()));
  std::copy(q.begin(), q.end(), out.begin() + 2);
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the test process.
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
  uint8_t lenb[2];
  // DNS over TCP puts a two-byte big-endian length before each message: 0x01 0x2C means 300 bytes.
  // MSG_WAITALL is needed since a stream may deliver fewer bytes at a time, and a short count
  // means the peer closed or the timeout passed.
  if (::recv(fd, lenb, 2, MSG_WAITALL) != 2) return {};
  std::vector<uint8_t> body(static_cast<size_t>(lenb[0] << 8 | lenb[1]));
  if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return {};
  return body;
}

TEST(ServerTcpTest, FullSlotsCloseTheConnectionIdleTheLongest) {
  Server s;
  s.Decide = [](std::string_view) { return Decision{Action::Block, "", "adult", "category"}; };
  auto addr = s.Start("127.0.0.1:0");
  ASSERT_TRUE(addr);
  const int p = std::stoi(addr->substr(addr->rfind(':') + 1));
  const auto q = testutil::MakeQuery("blocked.test", 1);

  std::vector<Fd> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(tcpConnect(p));
    ASSERT_TRUE(held.back());
    // A round trip makes sure the server has taken each connection, in order.
    ASSERT_FALSE(tcpAsk(held.back().get(), q).empty()) << i;
  }
  // The first connection asks again: the second one is now the idlest.
  ASSERT_FALSE(tcpAsk(held[0].get(), q).empty());

  // The 65th connection needs a slot while 64 are held, so one has to go. Its round trip also
  // proves that the server has made room before held[1] is checked.
  Fd fresh = tcpConnect(p);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(tcpAsk(fresh.get(), q).empty()) << "the newest connection is served";
  uint8_t b;
  // A result of 0 is an orderly close; a connection still open would give -1 after the receive
  // timeout.
  EXPECT_EQ(::recv(held[1].get(), &b, 1, 0), 0) << "the idlest connection was closed";
  EXPECT_FALSE(tcpAsk(held[0].get(), q).empty()) << "a recently used one stays";
  EXPECT_FALSE(tcpAsk(held[63].get(), q).empty());
  s.Shutdown();
}

// Two scripted upstreams: the first never answers; the second first sends a stray datagram (right
// ID, another question) and a forged one (right question, another ID), then the real answer
// truncated, and gives the whole answer over TCP on the same port.
TEST(ServerForwardTest, TimeoutStrayAnswersAndTcpRetry) {
  auto bindLoop = [](int type, sockaddr_in& a) {
    Fd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &l);
    return s;
  };
  sockaddr_in silentAddr{}, upAddr{};
  Fd silent = bindLoop(SOCK_DGRAM, silentAddr);
  Fd up = bindLoop(SOCK_DGRAM, upAddr);
  ASSERT_TRUE(silent && up);
  Fd upTcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(upTcp.get(), reinterpret_cast<sockaddr*>(&upAddr), sizeof upAddr), 0);
  // Listening before the server starts lets the kernel queue the TCP retry even if tcpPeer has not
  // reached accept yet.
  ASSERT_EQ(::listen(upTcp.get(), 4), 0);
  std::vector<uint16_t> idsSeen;
  std::jthread udpPeer([&] {
    std::vector<uint8_t> buf(512);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    pollfd p{up.get(), POLLIN, 0};
    // The limit lets the thread end when no query comes, so joining it can't hang the test.
    if (::poll(&p, 1, 5000) != 1) return;
    const ssize_t n = ::recvfrom(up.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return;
    buf.resize(static_cast<size_t>(n));
    idsSeen.push_back(wire::Get16(buf, 0));
    auto stray = testutil::MakeAnswer(testutil::MakeQuery("other.test", 1, {.id = wire::Get16(buf, 0)}), {});
    auto forged = testutil::MakeAnswer(buf, {testutil::A("www.site.test", 5, 66)});
    // Changing bits in the first byte alters the ID whatever its value was: 0x1234 would become
    // 0x4834.
    forged[0] ^= 0x5A;
    auto truncated = testutil::MakeAnswer(buf, {});
    // Sets the TC bit in the third header byte, which tells the server to ask again over TCP.
    truncated[2] |= 0x02;
    // The two wrong replies go first, so a server that took whatever arrived would fail the
    // checks. The last address byte shows which reply won: 66 for the forged one, 7 for the one
    // sent over TCP.
    for (const auto* m : {&stray, &forged, &truncated})
      ::sendto(up.get(), m->data(), m->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  });
  std::jthread tcpPeer([&] {
    pollfd p{upTcp.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    Fd c(::accept(upTcp.get(), nullptr, nullptr));
    uint8_t lenb[2];
    if (::recv(c.get(), lenb, 2, MSG_WAITALL) != 2) return;
    std::vector<uint8_t> q(static_cast<size_t>(lenb[0] << 8 | lenb[1]));
    if (::recv(c.get(), q.data(), q.size(), MSG_WAITALL) != static_cast<ssize_t>(q.size())) return;
    const auto a = testutil::MakeAnswer(q, {testutil::A("www.site.test", 5, 7)});
    std::vector<uint8_t> out(2 + a.size());
    wire::Put16(out, 0, static_cast<uint16_t>(a.size()));
    std::copy(a.begin(), a.end(), out.begin() + 2);
    ::send(c.get(), out.data(), out.size(), MSG_NOSIGNAL);
  });

  Server s;
  s.Decide = [](std::string_view) { return Decision{}; };
  // The silent upstream is listed first, so the query has to time out there before the second is
  // tried, all within the 3 s that rawUdp waits.
  s.Upstreams = {"127.0.0.1:" + std::to_string(ntohs(silentAddr.sin_port)),
                 "127.0.0.1:" + std::to_string(ntohs(upAddr.sin_port))};
  std::atomic<int> failedEvents{0}, events{0};
  s.OnEvent = [&](const Event& e) {
    ++events;
    if (e.failed) ++failedEvents;
  };
  auto addr = s.Start("127.0.0.1:0");
  ASSERT_TRUE(addr);
  const int p = std::stoi(addr->substr(addr->rfind(':') + 1));
  const auto r = rawUdp(p, testutil::MakeQuery("www.Site.test", 1, {.id = 0x1234}));
  const auto d = testutil::Decode(r);
  EXPECT_EQ(d.h.id, 0x1234) << "the client's ID comes back";
  EXPECT_EQ(d.rcode(), 0);
  ASSERT_EQ(d.answer.size(), 1u);
  EXPECT_EQ(d.answer[0].rdata, (std::vector<uint8_t>{192, 0, 2, 7})) << "the TCP answer, not the forged one";
  EXPECT_FALSE(d.tc());
  // One client query makes one event, however many upstreams and replies it took.
  EXPECT_EQ(events.load(), 1);
  EXPECT_EQ(failedEvents.load(), 0);
  std::vector<uint8_t> buf(512);
  EXPECT_GT(::recv(silent.get(), buf.data(), buf.size(), MSG_DONTWAIT), 0) << "the first upstream was asked first";
  s.Shutdown();
}

TEST(ServerStartTest, SetUpstreamsReplacesTheList) {
  Server s;
  s.Upstreams = {"192.0.2.1"};
  // Called without Start; the earlier address must be gone, not merged with the new ones.
  s.SetUpstreams({"192.0.2.2", "192.0.2.3"});
  EXPECT_EQ(s.upstreams(), (std::vector<std::string>{"192.0.2.2", "192.0.2.3"}));
}

}  // namespace
}  // namespace velmora::dnsfilter
