/*
 * Checks the filtering platform through its public session calls, then through the nftables text
 * it renders, and finally through real traffic. The fixture opens one session per test in a
 * temporary root and registers the provider and sublayer that the test filters refer to. Most
 * checks read the stored state back with Snapshot or Filters. The last test needs root and builds
 * its own network namespace, so the rules it loads do not touch the host's.
 */
#include "internal/platform/fwpm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal/platform/fwpm_nft.h"
#include "internal/platform/testroot.h"

namespace velmora::platform::fwpm {
namespace {

const std::string kProv = "{11111111-2222-3333-4444-000000000001}";
const std::string kSub = "{11111111-2222-3333-4444-000000000002}";
// The number becomes the last six hex digits of the key: 256 gives 000100 and 263 gives 000107.
// The buffer has room for these six and the terminating zero.
std::string key(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "%06X", i);
  return "{11111111-2222-3333-4444-000000" + std::string(b) + "}";
}

class FwpmTest : public testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    auto s = Session::Open("Velmora", "Protection Velmora");
    ASSERT_TRUE(s);
    s_ = std::move(*s);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
    // The provider comes first because the sublayer carries its key.
    ASSERT_FALSE(s_->AddProvider({kProv, "Velmora", "", true}));
    ASSERT_FALSE(s_->AddSublayer({kSub, "Velmora", "", kProv, 65535, true}));
  }
  // Builds a persistent filter under the fixture's provider and sublayer, on the IPv4 layer unless
  // told otherwise. It is not added; a test can still change fields first.
  Filter filter(int i, Action a, uint8_t w, std::vector<Condition> c, Layer l = Layer::ConnectV4) {
    Filter f;
    f.key = key(i);
    f.name = "règle " + std::to_string(i);
    f.providerKey = kProv;
    f.sublayerKey = kSub;
    f.layer = l;
    f.action = a;
    f.weight = w;
    f.persistent = true;
    f.conditions = std::move(c);
    return f;
  }
  std::unique_ptr<Session> s_;
};

TEST_F(FwpmTest, ObjectsKeysAndErrors) {
  auto f = filter(256, Action::Block, 10, {Condition::Port(53)});
  EXPECT_FALSE(s_->AddFilter(f));
  EXPECT_TRUE(s_->AddFilter(f).Is(kErrAlreadyExists));
  EXPECT_TRUE(s_->AddProvider({kProv, "x", "", true}).Is(kErrAlreadyExists));
  // An IPv6 address on the default IPv4 layer must be refused.
  auto bad = filter(257, Action::Block, 10, {Condition::Address("::1")});
  EXPECT_EQ(s_->AddFilter(bad).Text(), "pare-feu : adresse invalide pour la couche : ::1");
  auto orphan = filter(258, Action::Block, 10, {});
  orphan.providerKey = key(999);
  EXPECT_TRUE(s_->AddFilter(orphan).Is(kErrNotFound));
  // The filter from the start of the test still refers to both objects, so neither may go yet.
  // Further down they are deleted in dependency order: filter, sublayer, provider.
  EXPECT_TRUE(s_->DeleteProvider(kProv).Is(kErrInUse));
  EXPECT_TRUE(s_->DeleteSublayer(kSub).Is(kErrInUse));
  EXPECT_TRUE(s_->DeleteFilter(key(300)).Is(kErrNotFound));
  auto list = s_->Filters(kProv);
  ASSERT_TRUE(list);
  // One entry shows that the duplicate, the bad address and the orphan left nothing behind.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].realised);
  // Keys compare without regard to case, as GUIDs do.
  std::string lowerKey = key(256);
  for (char& c : lowerKey) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(s_->DeleteFilter(lowerKey));
  EXPECT_FALSE(s_->DeleteSublayer(kSub));
  EXPECT_FALSE(s_->DeleteProvider(kProv));
  auto st = Snapshot();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->filters.empty() && st->sublayers.empty() && st->providers.empty());
}

TEST_F(FwpmTest, AppIdsAndWhatIsRealised) {
  // The file does not exist yet. Once it is created below, the same kind of call succeeds and
  // returns the path in lower case.
  EXPECT_TRUE(AppIdFromFileName("C:\\Program Files\\NordVPN\\nordvpn.exe").error().Is(kErrFileNotFound));
  std::filesystem::create_directories(root_ / "drive_c/Program Files/NordVPN");
  std::ofstream(root_ / "drive_c/Program Files/NordVPN/NordVPN.exe") << "MZ";
  auto vpn = AppIdFromFileName("C:\\Program Files\\NordVPN\\NordVPN.exe");
  ASSERT_TRUE(vpn) << vpn.error().Text();
  EXPECT_EQ(*vpn, "c:\\program files\\nordvpn\\nordvpn.exe");

  char exe[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  auto self = AppIdFromFileName(std::string(exe, static_cast<size_t>(n)));
  ASSERT_TRUE(self);

  // Added as weights 10, 20, 20, 10, 15. The expected text lists 258, 260, 256, 263: higher weight
  // first, with ties in order of addition. The weight 15 filter is missing from it because its
  // program is not realised.
  ASSERT_FALSE(s_->AddFilter(filter(256, Action::Block, 10, {Condition::Port(53), Condition::Port(853)})));
  ASSERT_FALSE(s_->AddFilter(filter(258, Action::Permit, 20, {Condition::Port(53), Condition::App(*self)})));
  ASSERT_FALSE(s_->AddFilter(
      filter(260, Action::Permit, 20, {Condition::Port(53), Condition::Address("127.0.0.0/8")})));
  ASSERT_FALSE(s_->AddFilter(filter(263, Action::Block, 10,
                                    {Condition::Port(443), Condition::Address("2606:4700:4700::1111")},
                                    Layer::ConnectV6)));
  ASSERT_FALSE(s_->AddFilter(filter(512, Action::Block, 15, {Condition::App(*vpn)})));
  auto st = Snapshot();
  ASSERT_TRUE(st);
  // The condition on the test's own program is rendered as a match on the user it runs as.
  const std::string uid = std::to_string(::geteuid());
  EXPECT_EQ(
      RenderTable(*st),
      "table inet velmora_wfp {\n"
      "\tchain vl_refuse {\n\t\tmeta l4proto tcp reject with tcp reset\n\t\tdrop\n\t}\n"
      "\tchain output {\n\t\ttype filter hook output priority 0; policy accept;\n"
      "\t\tmeta nfproto ipv4 th dport 53 meta skuid " +
          uid + " accept comment \"" + key(258) +
          "\"\n"
          "\t\tmeta nfproto ipv4 th dport 53 ip daddr 127.0.0.0/8 accept comment \"" +
          key(260) +
          "\"\n"
          "\t\tmeta nfproto ipv4 th dport { 53, 853 } goto vl_refuse comment \"" +
          key(256) +
          "\"\n"
          "\t\tmeta nfproto ipv6 th dport 443 ip6 daddr 2606:4700:4700::1111 goto vl_refuse comment \"" +
          key(263) +
          "\"\n"
          "\t}\n}\n")
      << "weight order; the VPN block is kept but not realised";
  ASSERT_EQ(st->filters.size(), 5u);
  // Stored filters keep the order of addition, so index 4 is the last one added, whatever its
  // weight.
  EXPECT_FALSE(st->filters[4].realised);

  // A restart of Windows keeps the persistent objects only.
  auto temp = filter(270, Action::Block, 10, {Condition::Port(5353)});
  temp.persistent = false;
  ASSERT_FALSE(s_->AddFilter(temp));
  ASSERT_FALSE(Boot());
  auto after = s_->Filters(kProv);
  ASSERT_TRUE(after);
  // Six filters were stored before Boot; only the one marked not persistent is gone.
  EXPECT_EQ(after->size(), 5u);
}

TEST_F(FwpmTest, BindRefusesBadNamesAndMissingNamespaces) {
  // The name becomes a path component under /run/netns, so one that climbs out of that directory
  // is refused for its form. The next name is well formed but has no namespace.
  EXPECT_EQ(BindNetns("../x").Text(), "pare-feu : nom d'espace réseau invalide");
  EXPECT_EQ(BindNetns("velmora-absent-ns").Text(), "pare-feu : espace réseau velmora-absent-ns introuvable");
  auto st = Snapshot();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->netns, "") << "a failed bind changes nothing";
}

// In a namespace of the test's own: blocked DNS is refused at once, UDP with EPERM and TCP
// with a reset, and the table goes with the last filter.
TEST_F(FwpmTest, RealisedInTheBoundNamespace) {
  if (::geteuid() != 0 || std::system("command -v nft >/dev/null && command -v ip >/dev/null") != 0)
    GTEST_SKIP() << "needs root, ip and nft";
  const std::string ns = "vlfwpm" + std::to_string(::getpid());
  // Declared before the namespace is created, so a setup that fails halfway, or an ASSERT that
  // returns early, still removes it.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { (void)std::system(("ip netns del " + ns + " 2>/dev/null").c_str()); }
  } cleanup{ns};
  ASSERT_EQ(std::system(("ip netns add " + ns + " && ip -n " + ns + " link set lo up && ip -n " + ns +
                         " link add v0 type veth peer name v1 && ip -n " + ns + " link set v1 up && ip -n " +
                         ns + " addr add 10.77.0.1/24 dev v0 && ip -n " + ns + " link set v0 up")
                            .c_str()),
            0);
  ASSERT_FALSE(BindNetns(ns));
  {
    auto e = s_->AddFilter(filter(256, Action::Block, 10, {Condition::Port(53), Condition::Port(853)}));
    ASSERT_FALSE(e) << e.Text();
  }
  const std::string list = "ip netns exec " + ns + " nft list table inet velmora_wfp >/dev/null 2>&1";
  EXPECT_EQ(std::system(list.c_str()), 0);

  int udpErr = 0, tcpErr = 0;
  // setns moves only the calling thread, so a separate thread keeps the rest of the test in its
  // own namespace. Joining at once makes both results safe to read. If the thread cannot enter,
  // they stay 0 and the checks fail.
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, "10.77.0.9", &to.sin_addr);
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) udpErr = errno;
    ::close(u);
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(t, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) tcpErr = errno;
    ::close(t);
  }).join();
  EXPECT_EQ(udpErr, EPERM);
  EXPECT_EQ(tcpErr, ECONNREFUSED);

  ASSERT_FALSE(s_->DeleteFilter(key(256)));
  EXPECT_NE(std::system(list.c_str()), 0) << "no filter left: no table";
}

}  // namespace
}  // namespace velmora::platform::fwpm
