// The DNS protection started for real, inside a network namespace made for the test: a veth
// pair (both ends inside) carries the test upstream (dnsmasq serving a test zone, no resolv.conf, no hosts
// file), the fallback resolvers point at it, and dig asks the local filter on 127.0.0.1:53. Nothing here runs
// or sends outside that namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "cmd/velmora-svc/decide.h"
#include "cmd/velmora-svc/protect.h"
#include "internal/lists/writer.h"

// Handed to posix_spawnp below, so that the dnsmasq process inherits the test's environment.
extern char** environ;

namespace velmora::svc {
namespace {

constexpr const char* kUpstream = "10.99.0.1";

// Runs a command line and returns its standard output (trimmed) and exit status.
std::pair<std::string, int> run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return {"", -1};
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int st = ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // A command ended by a signal gives -1, as does one that could not be started, so comparing with
  // 0 covers both.
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// A decision source with plain fields, so a test sets the rules and lists directly.
struct FixedSource final : DecideSource {
  DnsRules CurrentDnsRules() const override { return rules; }
  std::shared_ptr<const lists::Set> CurrentLists() const override { return set; }
  DnsRules rules;
  std::shared_ptr<const lists::Set> set;
};

class NetnsProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two test processes running at once from using the same namespace name.
    ns_ = "vlm-" + std::to_string(::getpid());
    if (::geteuid() != 0 || run("command -v dnsmasq dig ip >/dev/null 2>&1").second != 0)
      GTEST_SKIP() << "root, ip, dnsmasq et dig sont nécessaires";
    if (run("ip netns add " + ns_ + " 2>&1").second != 0) GTEST_SKIP() << "ip netns non permis ici";
    // Set as soon as the namespace exists: TearDown also runs after a skip or a failed assertion
    // in SetUp, and relies on these flags to undo only what was done.
    made_ = true;
    for (const std::string& c : std::vector<std::string>{
             "ip link set lo up", "ip link add vlm0 type veth peer name vlm1", "ip link set vlm1 up",
             "ip link set vlm0 up", std::string("ip addr add ") + kUpstream + "/32 dev vlm0"})
      ASSERT_EQ(inNs(c).second, 0) << c;

    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-netns-XXXXXX").string();
    // mkdtemp writes the final name over the X's, hence the writable buffer. `dir_` is filled only
    // after success, so TearDown never removes a path that was not created here.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("VELMORA_ROOT", dir_.c_str(), 1);
    ::unsetenv("VELMORA_DNS_PORT");

    const std::string nsArg = ns_;
    // Staying in the foreground matters: `ip netns exec` replaces itself with the command, so the
    // spawned pid is dnsmasq's own. If dnsmasq detached, TearDown would signal and wait for the
    // wrong process.
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     nsArg,
                                     "dnsmasq",
                                     "--keep-in-foreground",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--pid-file=",
                                     "--user=root",
                                     std::string("--listen-address=") + kUpstream,
                                     "--bind-interfaces",
                                     "--port=53",
                                     "--address=/fwd.test/10.99.0.77",
                                     "--address=/adult.test/10.99.0.66"};
    // These pointers refer into the strings of `argv`, which must not change until the spawn call
    // returns; the null entry ends the array.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&dnsmasq_, "ip", nullptr, nullptr, cargv.data(), environ), 0);
    bool ready = false;
    // dnsmasq needs a moment to bind, so its own zone is queried until the answer arrives. There
    // are at most 100 tries, each with a one-second dig timeout and a 100 ms pause.
    for (int i = 0; i < 100 && !ready; ++i) {
      ready = inNs(std::string("dig @") + kUpstream + " fwd.test A +short +time=1 +tries=1").first ==
              "10.99.0.77";
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ready) << "le résolveur de test ne répond pas";

    // From here this thread, and every thread it starts, lives in the namespace.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // This handle has to be opened before the switch; afterwards the same path would name the test
    // namespace and there would be no way back.
    ASSERT_GE(home_, 0);
    const int target = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    const int rc = ::setns(target, CLONE_NEWNET);
    ::close(target);
    ASSERT_EQ(rc, 0);
    entered_ = true;
  }

  // Undoes SetUp in reverse: the thread returns home first, then dnsmasq is stopped and reaped,
  // and only then is the namespace deleted.
  void TearDown() override {
    if (entered_) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
    }
    if (home_ >= 0) ::close(home_);
    if (dnsmasq_ > 0) {
      ::kill(dnsmasq_, SIGTERM);
      ::waitpid(dnsmasq_, nullptr, 0);
    }
    if (made_) run("ip netns del " + ns_ + " 2>&1");
    if (!dir_.empty()) {
      // The error_code form keeps a failed removal from throwing out of TearDown.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Names the namespace explicitly, so it works both before and after the thread has entered it.
  std::pair<std::string, int> inNs(const std::string& cmd) { return run("ip netns exec " + ns_ + " " + cmd); }

  std::string ns_;
  bool made_ = false, entered_ = false;
  int home_ = -1;
  // 0 means not started. The check for a positive value matters, since kill with pid 0 would
  // signal the test's whole process group.
  pid_t dnsmasq_ = 0;
  std::filesystem::path dir_;
};

TEST_F(NetnsProtectTest, ForwardsThroughTheMachinesResolverAndBlocksCategories) {
  auto reg = platform::OpenRegistry();
  ASSERT_TRUE(reg);
  ASSERT_TRUE(platform::AddAdapter(**reg, "Ethernet", platform::kIfTypeEthernet, kUpstream));

  const std::vector<std::string> adult = {"adult.test"};
  // WriteVll returns an error object, so false means success. The file's stem is the category name
  // blocked below.
  ASSERT_FALSE(lists::WriteVll(adult, dir_ / "adult.vll"));
  auto set = lists::Open(dir_);
  ASSERT_TRUE(set) << set.error().Text();
  // `src` and `decider` are declared before `p` and so are destroyed after it, which keeps them
  // alive while the servers can still ask for decisions.
  FixedSource src;
  src.set = std::make_shared<const lists::Set>(std::move(*set));
  src.rules.hasChild = true;
  src.rules.rules.web.blockedCategories = {"adult"};
  webpolicy::Decider decider;

  ProtectConfig cfg;
  cfg.reg = *reg;
  cfg.adapters = std::make_shared<netcfg::SystemAdapters>(*reg);
  cfg.decide = DecideFuncFor(decider, src);
  cfg.fallbacks = {kUpstream};  // never the public ones in a test
  cfg.v4Address = "127.0.0.1:53";
  cfg.v6Address = "[::1]:53";
  DnsProtection p(std::move(cfg));
  ASSERT_TRUE(p.Protect());
  // The same address is both the adapter's resolver and the fallback, yet is expected once:
  // duplicates are merged.
  EXPECT_EQ(p.Upstreams(), std::vector<std::string>{kUpstream});
  EXPECT_EQ(p.BoundV4(), "127.0.0.1:53");

  EXPECT_EQ(inNs("dig @127.0.0.1 fwd.test A +short +time=2 +tries=1").first, "10.99.0.77");
  EXPECT_EQ(inNs("dig @127.0.0.1 www.adult.test A +short +time=2 +tries=1").first, "0.0.0.0");
  EXPECT_EQ(inNs("dig @127.0.0.1 adult.test A +short +tcp +time=2 +tries=1").first, "0.0.0.0");
  // Protect succeeds without the IPv6 server, so this part is checked only where it could bind.
  if (!p.BoundV6().empty()) {
    EXPECT_EQ(inNs("dig @::1 www.adult.test AAAA +short +time=2 +tries=1").first, "::");
  }
  p.Shutdown();
}

}  // namespace
}  // namespace velmora::svc
