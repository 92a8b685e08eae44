/*
 * Tests address completion, the exchange over several resolvers, and the socket dialer. Most tests
 * drive ExchangeWith through FakeDialer, which moves a fake clock instead of waiting, so timeouts
 * can be compared exactly. Replies are built by MakeAnswer and, where a test needs it, altered
 * afterwards to trigger one particular check. The last test uses a real UDP socket on loopback and
 * calls the dialer directly, which bypasses the checks in ExchangeWith.
 */
#include "internal/dnsfilter/upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/dnsfilter/dnsfilter.h"
#include "internal/dnsfilter/net.h"
#include "internal/dnsfilter/testutil.h"

namespace velmora::dnsfilter {
namespace {

using namespace std::chrono_literals;
using testutil::MakeAnswer;
using testutil::MakeQuery;

TEST(UpstreamTest, HostPort) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The number of colons decides: none adds the port, one is kept, several add brackets and port
  // unless a closing bracket is present.
  const std::vector<Case> cases = {
      {"192.0.2.1", "192.0.2.1:53"},
      {"192.0.2.1:5353", "192.0.2.1:5353"},
      {"2001:db8::1", "[2001:db8::1]:53"},
      {"[2001:db8::1]", "[2001:db8::1]"},  // bracketed without a port: used as is
      {"[2001:db8::1]:5353", "[2001:db8::1]:5353"},
      {"::1", "[::1]:53"},
      {"resolver.test", "resolver.test:53"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostPort(c.in), c.out) << c.in;
}

// Records every attempt; each one takes `cost` of the fake monotonic time and answers with the
// scripted result for its address.
struct FakeDialer final : Dialer {
  struct Call {
    std::string proto, hostport;
    std::chrono::nanoseconds timeout;
  };
  // Must be the clock that is given to ExchangeWith, or cost would not count against its budget.
  common::FakeMonoClock& mono;
  std::chrono::milliseconds cost{0};
  // Must be set before the first attempt: calling an empty std::function throws.
  std::function<common::Result<std::vector<uint8_t>>(const std::string& proto, const std::string& hp,
                                                     std::span<const uint8_t> q)>
      answer;
  std::vector<Call> calls;
  explicit FakeDialer(common::FakeMonoClock& m) : mono(m) {}
  common::Result<std::vector<uint8_t>> Udp(const std::string& hp, std::span<const uint8_t> q,
                                           std::chrono::nanoseconds t) override {
    calls.push_back({"udp", hp, t});
    mono.Advance(cost);
    return answer("udp", hp, q);
  }
  common::Result<std::vector<uint8_t>> Tcp(const std::string& hp, std::span<const uint8_t> q,
                                           std::chrono::nanoseconds t) override {
    calls.push_back({"tcp", hp, t});
    mono.Advance(cost);
    return answer("tcp", hp, q);
  }
};

const common::Error kErrTimeout = common::Error::New("i/o timeout");

TEST(UpstreamTest, BudgetIsSharedOverTheWholeList) {
  common::FakeMonoClock mono;
  FakeDialer d(mono);
  d.cost = 100ms;
  d.answer = [](auto&, auto&, auto) -> common::Result<std::vector<uint8_t>> { return kErrTimeout; };
  const auto q = MakeQuery("a.test", 1);
  auto r = ExchangeWith({"192.0.2.1", "192.0.2.2:5353", "2001:db8::3", "192.0.2.4"}, q, d, mono);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrTimeout));
  ASSERT_EQ(d.calls.size(), 3u) << "the fourth address is never tried";
  EXPECT_EQ(d.calls[0].hostport, "192.0.2.1:53");
  EXPECT_EQ(d.calls[1].hostport, "192.0.2.2:5353");
  EXPECT_EQ(d.calls[2].hostport, "[2001:db8::3]:53");
  // 1800 ms over four addresses, the untried fourth included.
  EXPECT_EQ(d.calls[0].timeout, 450ms);
  // 100 ms are spent and three addresses remain: 566,666,666 ns. Dividing in nanoseconds keeps the
  // part that a division in milliseconds would drop.
  EXPECT_EQ(d.calls[1].timeout, std::chrono::nanoseconds(1700ms) / 3);
  EXPECT_EQ(d.calls[2].timeout, std::chrono::nanoseconds(1600ms) / 2);
}

TEST(UpstreamTest, DeadlineStopsTheAttempts) {
  common::FakeMonoClock mono;
  FakeDialer d(mono);
  // Longer than the 1800 ms budget: at the second address 100 ms are already overdrawn and the
  // loop stops.
  d.cost = 1900ms;
  d.answer = [](auto&, auto&, auto) -> common::Result<std::vector<uint8_t>> { return kErrTimeout; };
  auto r = ExchangeWith({"192.0.2.1", "192.0.2.2"}, MakeQuery("a.test", 1), d, mono);
  EXPECT_EQ(d.calls.size(), 1u);
  // The first attempt's error is kept rather than replaced by the deadline error.
  EXPECT_TRUE(r.error().Is(kErrTimeout));

  auto none = ExchangeWith({}, MakeQuery("a.test", 1), d, mono);
  EXPECT_TRUE(none.error().Is(kErrNoUpstream));
  EXPECT_EQ(none.error().Text(), "aucun serveur amont");
}

TEST(UpstreamTest, TruncatedUdpAnswerIsRetriedOverTcpWithAllTimeLeft) {
  common::FakeMonoClock mono;
  FakeDialer d(mono);
  d.cost = 300ms;
  d.answer = [](const std::string& proto, auto&,
                std::span<const uint8_t> q) -> common::Result<std::vector<uint8_t>> {
    auto a = MakeAnswer(std::vector<uint8_t>(q.begin(), q.end()), {});
    // Byte 2 is the high half of the flags, where 0x02 is the TC bit.
    if (proto == "udp") a[2] |= 0x02;
    return a;
  };
  auto r = ExchangeWith({"192.0.2.1", "192.0.2.2"}, MakeQuery("a.test", 1), d, mono);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)[2] & 0x02);
  ASSERT_EQ(d.calls.size(), 2u);
  EXPECT_EQ(d.calls[1].proto, "tcp");
  EXPECT_EQ(d.calls[1].hostport, "192.0.2.1:53");
  // UDP was offered 1800 / 2 = 900 ms but used 300, and TCP gets the whole 1500 left, not a share.
  EXPECT_EQ(d.calls[1].timeout, 1500ms);
}

TEST(UpstreamTest, BadAnswersMoveOnToTheNextAddress) {
  common::FakeMonoClock mono;
  FakeDialer d(mono);
  d.answer = [](auto&, const std::string& hp,
                std::span<const uint8_t> q) -> common::Result<std::vector<uint8_t>> {
    auto a = MakeAnswer(std::vector<uint8_t>(q.begin(), q.end()), {});
    if (hp == "192.0.2.1:53") a[0] ^= 0xFF;            // someone else's ID
    // With no records the last byte belongs to the question's class, so parsing fails.
    if (hp == "192.0.2.2:53") a.resize(a.size() - 1);  // cut short
    return a;
  };
  auto r = ExchangeWith({"192.0.2.1", "192.0.2.2", "192.0.2.3"}, MakeQuery("a.test", 1), d, mono);
  ASSERT_TRUE(r);
  EXPECT_EQ(d.calls.size(), 3u);
}

// An answer to another question than the one asked, with the right ID otherwise.
std::vector<uint8_t> answerFor(std::span<const uint8_t> q, std::string_view name, uint16_t type, uint16_t cls) {
  auto other = MakeQuery(name, type, {.id = wire::Get16(q, 0)});
  // Without an OPT record the query ends with the class, so its last two bytes can be replaced.
  wire::Put16(other, other.size() - 2, cls);
  return MakeAnswer(other, {});
}

TEST(UpstreamTest, AnswersToAnotherQuestionAreRefused) {
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>(std::span<const uint8_t> q)> answer;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"same question", [](auto q) { return answerFor(q, "www.Site.test", 1, 1); }, true},
      {"name in other case", [](auto q) { return answerFor(q, "WWW.SITE.TEST", 1, 1); }, true},
      {"other name", [](auto q) { return answerFor(q, "www.site.tesu", 1, 1); }, false},
      {"other type", [](auto q) { return answerFor(q, "www.site.test", 28, 1); }, false},
      {"other class", [](auto q) { return answerFor(q, "www.site.test", 1, 3); }, false},
      {"no question",
       [](auto q) {
         auto a = answerFor(q, "www.site.test", 1, 1);
         // Keeps the bare header; the next step clears the low byte of the question count. The
         // message still parses, so the refusal comes from SameQuestion.
         a.resize(12);
         a[5] = 0;
         return a;
       },
       false},
  };
  for (const auto& c : cases) {
    common::FakeMonoClock mono;
    FakeDialer d(mono);
    d.answer = [&](auto&, auto&, std::span<const uint8_t> q) -> common::Result<std::vector<uint8_t>> {
      return c.answer(q);
    };
    auto r = ExchangeWith({"192.0.2.1"}, MakeQuery("www.Site.test", 1), d, mono);
    EXPECT_EQ(r.ok(), c.accepted) << c.what;
  }
}

// Over a real socket a datagram with the right ID but another question is skipped as stray and
// the real answer that follows is taken.
TEST(UpstreamTest, StrayDatagramWithTheRightIdIsSkipped) {
  Fd up(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose a free port, read back below. Binding before the thread starts
  // means a query sent early is queued.
  ASSERT_EQ(::bind(up.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(up.get(), reinterpret_cast<sockaddr*>(&a), &len);
  // Declared after up and a, so it is joined before they go away; it uses up by reference.
  std::jthread peer([&] {
    std::vector<uint8_t> buf(512);
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = ::recvfrom(up.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return;
    buf.resize(static_cast<size_t>(n));
    const auto stray = answerFor(buf, "evil.test", 1, 1);
    const auto real = MakeAnswer(buf, {testutil::A("ok.test", 5, 1)});
    // The stray goes first, so a dialer that took the first matching ID would return it.
    for (const auto* m : {&stray, &real})
      ::sendto(up.get(), m->data(), m->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  });
  const auto q = MakeQuery("ok.test", 1, {.id = 0x5151});
  auto r = SocketDialer().Udp("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), q, 2s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(wire::SameQuestion(q, *r));
  // The stray carries no records, so one answer shows that the real reply was taken.
  EXPECT_EQ(testutil::Decode(*r).answer.size(), 1u);
}

}  // namespace
}  // namespace velmora::dnsfilter
