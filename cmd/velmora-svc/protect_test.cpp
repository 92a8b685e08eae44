// The DNS side of the protections over real loopback sockets. Upstream addresses are test
// addresses that are never queried here: no test below sends a query anywhere.
#include "cmd/velmora-svc/protect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/velmora-svc/protect_config.h"
#include "internal/platform/testroot.h"
#include "internal/env/markers.h"
#include "internal/env/paths.h"

namespace velmora::svc {
namespace {

using namespace std::chrono;
using V = std::vector<std::string>;

// Base of the tests below: a temporary registry, a log kept in memory, a clock moved by hand, and
// counters that show which seams were called.
class ProtectTest : public platform::testing::TempRegistry {
 protected:
  void SetUp() override {
    TempRegistry::SetUp();
    std::filesystem::create_directories(env::DataDir());
    sink_ = std::make_shared<common::MemorySink>();
    log_ = std::make_shared<common::Logger>(std::vector<std::shared_ptr<common::LogSink>>{sink_});
    // A fixed start about 57 years after the epoch; time moves only when a test advances it, so
    // retry delays can be checked to the second without sleeping.
    clock_.Set(common::SysTime{} + hours(500000));
  }
  // Port 0 lets the kernel pick a free port, so no privilege is needed and runs do not collide;
  // BoundV4 and BoundV6 give the real one. The firewall and adapter-start seams stay empty, so
  // Protect skips those steps unless a test sets them.
  ProtectConfig config(std::string v4 = "127.0.0.1:0", std::string v6 = "[::1]:0") {
    ProtectConfig c;
    c.log = log_;
    c.reg = reg_;
    c.adapters = std::make_shared<netcfg::SystemAdapters>(reg_);
    c.clock = &clock_;
    c.decide = [](std::string_view) { return dnsfilter::Decision{}; };
    c.sendUnavailable = [this](const common::Error& e) { unavailable_.push_back(e.Text()); };
    c.fallbacks = {"192.0.2.201", "192.0.2.202"};
    c.v4Address = std::move(v4);
    c.v6Address = std::move(v6);
    // An empty Error means success. These lambdas hold `this`, so the object under test must not
    // outlive the fixture; each test keeps it local.
    c.removeFirewall = [this] {
      ++removed_;
      return common::Error{};
    };
    c.restoreAdapters = [this] {
      ++restored_;
      return common::Error{};
    };
    return c;
  }

  std::shared_ptr<common::MemorySink> sink_;
  std::shared_ptr<common::Logger> log_;
  common::FakeWallClock clock_;
  V unavailable_;
  int removed_ = 0, restored_ = 0;
};

// A UDP socket holding a loopback port, as another resolver would.
struct Squatter {
  explicit Squatter(bool v6) {
    // If the socket cannot be created, bind fails on the bad descriptor and `ok` stays false,
    // which leaves the caller to choose between skipping and failing.
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      // The zeroed address asks for port 0, so the kernel chooses; getsockname then reads the
      // chosen port back.
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      socklen_t n = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
      port = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      socklen_t n = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
      port = ntohs(a.sin_port);
    }
  }
  // Closing the socket frees the port, which is how a test lets the resolver start later.
  ~Squatter() { ::close(fd); }
  int fd = -1;
  bool ok = false;
  int port = 0;
};

TEST_F(ProtectTest, StartsBothServersWithChosenUpstreams) {
  auto eth = platform::AddAdapter(*reg_, "Ethernet", platform::kIfTypeEthernet, "192.0.2.1 127.0.0.1");
  ASSERT_TRUE(eth);
  // A marker left from an earlier failure, one minute old, which a successful start has to remove.
  env::SetDNSUnavailable(clock_.Now() - minutes(1));
  DnsProtection p(config());
  ASSERT_TRUE(p.Protect());
  EXPECT_TRUE(p.On());
  EXPECT_EQ(p.Upstreams(), (V{"192.0.2.1", "192.0.2.201", "192.0.2.202"}));
  EXPECT_TRUE(p.BoundV4().starts_with("127.0.0.1:"));
  EXPECT_FALSE(env::DNSUnavailableSince()) << "a running resolver clears the marker";
  EXPECT_TRUE(sink_->Contains({"protections actives", "amont="}));
  EXPECT_TRUE(p.Protect()) << "a second protect does nothing";
  p.Shutdown();
  EXPECT_FALSE(p.On());
  EXPECT_EQ(p.BoundV4(), "");
}

TEST_F(ProtectTest, IPv6FailureKeepsIPv4Alone) {
  // Occupies a port on ::1 only, so the IPv4 server, on a port of its own, is not affected.
  Squatter six(true);
  if (!six.ok) GTEST_SKIP() << "pas d'IPv6 de bouclage ici";
  DnsProtection p(config("127.0.0.1:0", "[::1]:" + std::to_string(six.port)));
  ASSERT_TRUE(p.Protect());
  EXPECT_NE(p.BoundV4(), "");
  EXPECT_EQ(p.BoundV6(), "");
  EXPECT_TRUE(sink_->Contains({"level=ERROR", "résolveur local non démarré", "[::1]:"}));
  // The failure is logged but not sent as an event, since only a failed IPv4 start goes through
  // Unavailable.
  EXPECT_TRUE(unavailable_.empty());
}

TEST_F(ProtectTest, IPv4FailureGivesEverythingBackAndBacksOff) {
  // Held by pointer so the port can be released halfway through the test while `p` lives on.
  auto squat = std::make_unique<Squatter>(false);
  ASSERT_TRUE(squat->ok);
  const std::string addr = "127.0.0.1:" + std::to_string(squat->port);
  DnsProtection p(config(addr));
  const common::SysTime t0 = clock_.Now();

  EXPECT_FALSE(p.Protect());
  EXPECT_EQ(p.Guard().Failures(), 1);
  EXPECT_EQ(removed_, 1);
  EXPECT_EQ(restored_, 1);
  ASSERT_EQ(unavailable_.size(), 1u);
  EXPECT_NE(unavailable_[0].find("; port tenu par "), std::string::npos) << unavailable_[0];
  // The socket belongs to this very process, so the holder named in the message must carry the
  // test's own pid.
  EXPECT_NE(unavailable_[0].find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos)
      << "the holder is named: " << unavailable_[0];
  EXPECT_EQ(env::DNSUnavailableSince(), t0);
  EXPECT_TRUE(sink_->Contains({"level=WARN", "essais=1"}));

  // Each later attempt waits for its turn: 30 s, 60 s, 120 s, 300 s, 600 s, 600 s.
  for (seconds wait : {30s, 60s, 120s, 300s, 600s, 600s}) {
    const int before = p.Guard().Failures();
    // One second before the delay ends, the attempt is refused and not counted; one second later
    // it is made and fails. For the first delay: at 29 s the count stays 1, at 30 s it becomes 2.
    clock_.Advance(wait - 1s);
    EXPECT_FALSE(p.Protect());
    EXPECT_EQ(p.Guard().Failures(), before) << "too early after " << wait.count() << " s";
    clock_.Advance(1s);
    EXPECT_FALSE(p.Protect());
    EXPECT_EQ(p.Guard().Failures(), before + 1);
  }
  // Seven failures by now, the first and six retries, but they form one series and so give one
  // event.
  EXPECT_EQ(unavailable_.size(), 1u) << "reported once per series";
  EXPECT_EQ(env::DNSUnavailableSince(), t0) << "the marker keeps the series' start";

  squat.reset();
  // Freeing the port is not enough: the last failure set a 600 s delay, which must pass before
  // Protect tries again.
  clock_.Advance(600s);
  ASSERT_TRUE(p.Protect());
  EXPECT_EQ(p.Guard().Failures(), 0);
  // Success ends the series: the failure count is back to 0 and the marker is gone.
  EXPECT_FALSE(env::DNSUnavailableSince());
}

// No other program can share the local resolver's address while the service holds it, even
// asking for address or port reuse (what SO_EXCLUSIVEADDRUSE gives on Windows).
TEST_F(ProtectTest, TheResolverAddressIsHeldExclusively) {
  // The empty IPv6 address means that only the IPv4 server is started.
  DnsProtection p(config("127.0.0.1:0", ""));
  ASSERT_TRUE(p.Protect());
  const std::string bound = p.BoundV4();
  const int port = std::stoi(bound.substr(bound.rfind(':') + 1));
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    // The wildcard address is tried too, because it also covers loopback and could otherwise
    // receive the same traffic.
    for (in_addr_t addr : {htonl(INADDR_LOOPBACK), htonl(INADDR_ANY)}) {
      int fd = ::socket(AF_INET, type, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = addr;
      int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // With address reuse, a TCP bind may succeed and the conflict show only at listen, so the
      // attempt counts as refused if either call fails.
      if (rc == 0 && type == SOCK_STREAM) rc = ::listen(fd, 1);
      EXPECT_NE(rc, 0) << (type == SOCK_DGRAM ? "udp" : "tcp") << " " << (addr == htonl(INADDR_ANY) ? "any" : "loopback");
      ::close(fd);
    }
  }
}

TEST_F(ProtectTest, FirewallCheckRepairsAndReports) {
  struct Case {
    const char* name;
    int found;          // Count before the check
    bool stale;         // VPN programs changed
    bool applyFails;
    int wantAfter;      // wfpWant afterwards
    std::vector<std::pair<int, int>> events;
    bool warned;
  };
  // Each row starts from 8 rules in place after Protect, then changes the count, staleness or
  // repair result before a single check. `events` holds the (expected, found) pairs that should be
  // sent.
  const Case cases[] = {
      {"all there", 8, false, false, 8, {}, false},
      {"one deleted", 7, false, false, 8, {{8, 7}}, true},
      {"deleted and the repair fails: want kept", 7, false, true, 8, {{8, 7}}, true},
      {"a VPN program installed since", 8, true, false, 10, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each row, made before config() copies the logger, so a message from an
    // earlier row cannot satisfy the log check.
    sink_ = std::make_shared<common::MemorySink>();
    log_ = std::make_shared<common::Logger>(std::vector<std::shared_ptr<common::LogSink>>{sink_});
    int count = 8, applies = 0;
    bool fail = false;
    std::vector<std::pair<int, int>> events;
    auto cfg = config("127.0.0.1:0", "");
    cfg.applyFirewall = [&]() -> common::Error {
      ++applies;
      if (fail) return common::Error::New("règle \"VL bloque DoH 443\" : refusé");
      // Only the stale row gets 10 rules, and only from its second apply: Protect's own apply
      // gives 8, the check's gives 10.
      count = c.stale && applies > 1 ? 10 : 8;
      return {};
    };
    cfg.countFirewall = [&]() -> common::Result<int> { return count; };
    // Stale between the first apply and the second, as when a program appears after start-up and
    // is then covered.
    cfg.firewallStale = [&] { return c.stale && applies == 1; };
    cfg.sendFirewallChanged = [&](int want, int found) { events.emplace_back(want, found); };
    DnsProtection p(std::move(cfg));
    ASSERT_TRUE(p.Protect());
    EXPECT_EQ(p.FirewallWant(), 8);
    // Set after Protect, so start-up works normally and only the check meets the missing rule or
    // the failing apply.
    count = c.found;
    fail = c.applyFails;
    p.CheckFirewall();
    // In the failing row no new count is taken, so 8 is kept. In the stale row nothing is missing,
    // so the total moves to 10 with no event and no warning.
    EXPECT_EQ(p.FirewallWant(), c.wantAfter);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(sink_->Contains({"filtres pare-feu supprimés, rétablis", "attendus=8", "présents=7"}), c.warned);
    p.Shutdown();
  }
}

TEST_F(ProtectTest, RefreshUpstreamsFollowsTheMachine) {
  DnsProtection p(config());
  p.RefreshUpstreams();  // no server: nothing to do
  // Without servers the call returns before storing anything, so the list is still empty.
  EXPECT_TRUE(p.Upstreams().empty());
  ASSERT_TRUE(p.Protect());
  // No adapter has been added yet, so only the two fallbacks are in use.
  EXPECT_EQ(p.Upstreams(), (V{"192.0.2.201", "192.0.2.202"}));
  p.RefreshUpstreams();
  EXPECT_FALSE(sink_->Contains({"serveurs DNS amont mis à jour"})) << "unchanged list";
  // A new network whose DHCP gives a resolver.
  ASSERT_TRUE(platform::AddAdapter(*reg_, "Wi-Fi", platform::kIfTypeWifi, "192.0.2.9"));
  p.RefreshUpstreams();
  EXPECT_EQ(p.Upstreams(), (V{"192.0.2.9", "192.0.2.201", "192.0.2.202"}));
  EXPECT_TRUE(sink_->Contains({"serveurs DNS amont mis à jour", "192.0.2.9"}));
}

TEST_F(ProtectTest, FallbackSettingAndListenPort) {
  auto fb = FallbackResolvers(*reg_, *log_);
  EXPECT_EQ(fb, (V{"1.1.1.1", "9.9.9.9"}));
  ASSERT_FALSE(reg_->SetString(platform::Hive::LocalMachine, "SOFTWARE\\Velmora", "FallbackDNS",
                               "10.99.0.1, evil.example 2001:db8::53"));
  // The valid entries keep their order, and the host name between them is skipped with a warning.
  EXPECT_EQ(FallbackResolvers(*reg_, *log_), (V{"10.99.0.1", "2001:db8::53"}));
  EXPECT_TRUE(sink_->Contains({"résolveur de secours ignoré", "evil.example"}));
  // No entry is an address here, so the defaults apply instead of an empty list.
  ASSERT_FALSE(reg_->SetString(platform::Hive::LocalMachine, "SOFTWARE\\Velmora", "FallbackDNS", "nothing"));
  EXPECT_EQ(FallbackResolvers(*reg_, *log_), (V{"1.1.1.1", "9.9.9.9"}));

  struct Case {
    // Null stands for the variable being unset, which is a different path from a rejected value.
    const char* env;
    const char* v4;
  };
  // Only "5353" is accepted. The others fail on range ("0", "65536"), trailing text ("53x") or a
  // sign ("+80"), and each falls back to 53.
  for (auto c : {Case{nullptr, "127.0.0.1:53"}, Case{"5353", "127.0.0.1:5353"}, Case{"0", "127.0.0.1:53"},
                 Case{"65536", "127.0.0.1:53"}, Case{"53x", "127.0.0.1:53"}, Case{"+80", "127.0.0.1:53"}}) {
    if (c.env) {
      ::setenv("VELMORA_DNS_PORT", c.env, 1);
    } else {
      ::unsetenv("VELMORA_DNS_PORT");
    }
    auto a = DnsListenAddresses(*log_);
    EXPECT_EQ(a.v4, c.v4) << (c.env ? c.env : "unset");
    EXPECT_EQ(a.v6.substr(0, 6), "[::1]:");
  }
  ::unsetenv("VELMORA_DNS_PORT");
}

}  // namespace
}  // namespace velmora::svc
