// The server under concurrent load, also built alone as dnsfilter_tsan_test for ThreadSanitizer
// (label tsan): UDP and TCP clients ask blocked and forwarded names while another thread swaps
// the rules the decision reads and the upstream list. Every query must be answered correctly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/dnsfilter/dnsfilter.h"
#include "internal/dnsfilter/net.h"
#include "internal/dnsfilter/testutil.h"

namespace velmora::dnsfilter {
namespace {

using namespace std::chrono_literals;

Fd bindLoop(int type, sockaddr_in& a) {
  Fd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &l);
  return s;
}

// A UDP upstream answering every question with 192.0.2.<last>.
struct Upstream {
  sockaddr_in addr{};
  Fd fd;
  std::jthread th;
  explicit Upstream(uint8_t last) {
    fd = bindLoop(SOCK_DGRAM, addr);
    th = std::jthread([this, last](std::stop_token st) {
      std::vector<uint8_t> buf(1500);
      while (!st.stop_requested()) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        std::vector<uint8_t> q(buf.begin(), buf.begin() + n);
        const auto a = testutil::MakeAnswer(q, {testutil::A("x", 5, last)});
        ::sendto(fd.get(), a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)); }
};

// One query over UDP, with a few tries (a datagram may be dropped under load); the decoded reply.
testutil::Decoded askUdp(int port, const std::vector<uint8_t>& q) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int tries = 0; tries < 3; ++tries) {
    ::sendto(s.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{s.get(), POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) continue;
    std::vector<uint8_t> buf(1500);
    const ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return testutil::Decode(buf);
  }
  return {};
}

testutil::Decoded askTcp(int port, const std::vector<uint8_t>& q) {
  Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  timeval tv{5, 0};
  ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> out(2 + q.size());
  wire::Put16(out, 0, static_cast<uint16_t>(q.size()));
  std::copy(q.begin(), q.end(), out.begin() + 2);
  if (::send(c.get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
  uint8_t lenb[2];
  if (::recv(c.get(), lenb, 2, MSG_WAITALL) != 2) return {};
  std::vector<uint8_t> body(static_cast<size_t>(lenb[0] << 8 | lenb[1]));
  if (::recv(c.get(), body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return {};
  return testutil::Decode(body);
}

TEST(ServerStress, UdpAndTcpWhileRulesAndUpstreamsChange) {
  Upstream up1(1), up2(2);
  ASSERT_TRUE(up1.fd && up2.fd);

  // The rules: an immutable set of blocked names, swapped whole, as the service publishes them.
  // (The pointer is guarded by a mutex here rather than held in std::atomic<std::shared_ptr>:
  // libstdc++ 12 releases that one's internal lock with a relaxed store on load, which
  // ThreadSanitizer reports as a race inside the library.)
  using Blocked = std::set<std::string, std::less<>>;
  std::mutex rulesMu;
  std::shared_ptr<const Blocked> rulesPtr = std::make_shared<const Blocked>(Blocked{"always.test"});
  struct {
    std::mutex& mu;
    std::shared_ptr<const Blocked>& p;
    std::shared_ptr<const Blocked> load() const {
      std::lock_guard l(mu);
      return p;
    }
    void store(std::shared_ptr<const Blocked> n) {
      std::lock_guard l(mu);
      p = std::move(n);
    }
  } rules{rulesMu, rulesPtr};
  std::atomic<int> events{0};

  Server s;
  s.Upstreams = {up1.Address()};
  s.Decide = [&](std::string_view n) {
    const auto r = rules.load();
    return r->count(n) ? Decision{Action::Block, "", "adult", "category"} : Decision{};
  };
  s.OnEvent = [&](const Event&) { ++events; };
  auto addr = s.Start("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().Text();
  const int port = std::stoi(addr->substr(addr->rfind(':') + 1));

  std::atomic<bool> done{false};
  std::jthread changer([&] {
    for (int i = 0; !done; ++i) {
      Blocked b{"always.test"};
      if (i % 2) b.insert("sometimes.test");
      rules.store(std::make_shared<const Blocked>(std::move(b)));
      s.SetUpstreams(i % 2 ? std::vector<std::string>{up2.Address(), up1.Address()}
                           : std::vector<std::string>{up1.Address()});
      std::this_thread::sleep_for(2ms);
    }
  });

  std::atomic<int> wrong{0}, answered{0};
  auto client = [&](bool tcp, int id) {
    for (int i = 0; i < 60; ++i) {
      const bool blocked = i % 3 == 0;
      const auto q = testutil::MakeQuery(blocked ? "always.test" : "fwd" + std::to_string(i) + ".test", 1,
                                         {.id = static_cast<uint16_t>(id * 1000 + i)});
      const auto d = tcp ? askTcp(port, q) : askUdp(port, q);
      if (d.answer.size() != 1 || d.h.id != id * 1000 + i) {
        ++wrong;
        continue;
      }
      ++answered;
      const uint8_t last = d.answer[0].rdata.back();
      if (blocked ? d.answer[0].rdata != std::vector<uint8_t>{0, 0, 0, 0} : (last != 1 && last != 2)) ++wrong;
    }
  };
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < 3; ++c) clients.emplace_back(client, false, c + 1);
    clients.emplace_back(client, true, 9);
  }
  done = true;
  changer.join();
  s.Shutdown();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load(), 240);
  EXPECT_GE(events.load(), 240);
}

}  // namespace
}  // namespace velmora::dnsfilter
