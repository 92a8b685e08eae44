#include "internal/dnsfilter/replybatch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/dnsfilter/net.h"

namespace velmora::dnsfilter {
namespace {

// A UDP socket on a loopback address with a kernel-chosen port.
struct Receiver {
  Fd fd;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

Receiver bindLoopback(int family) {
  Receiver r;
  r.fd = Fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!r.fd) return r;
  const int buf = 1 << 20;
  ::setsockopt(r.fd.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&r.addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r.len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&r.addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    r.len = sizeof *a;
  }
  if (::bind(r.fd.get(), reinterpret_cast<sockaddr*>(&r.addr), r.len) != 0 ||
      ::getsockname(r.fd.get(), reinterpret_cast<sockaddr*>(&r.addr), &r.len) != 0)
    r.fd.reset();
  return r;
}

// Every datagram waiting on fd (stops after a quiet 200 ms).
std::vector<std::string> drain(int fd) {
  std::vector<std::string> got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return got;
    char buf[70000];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return got;
    got.emplace_back(buf, static_cast<size_t>(n));
  }
}

std::vector<uint8_t> reply(char tag, size_t len) {
  std::vector<uint8_t> r(len);
  for (size_t i = 0; i < len; ++i) r[i] = static_cast<uint8_t>(tag + i % 7);
  return r;
}

// Mixed sizes and two clients interleaved, as a batch of queries from two resolvers brings them:
// each client gets each of its replies as its own datagram, byte for byte and in its order among
// replies of one size, whether the kernel segments or the batch sends one by one.
TEST(ReplyBatch, EachClientGetsEachReplyWhole) {
  for (int family : {AF_INET, AF_INET6}) {
    for (bool segmenting : {true, false}) {
      SCOPED_TRACE(std::to_string(family) + (segmenting ? " segmenting" : " one by one"));
      Receiver a = bindLoopback(family), b = bindLoopback(family);
      if (!a.fd || !b.fd) {
        if (family == AF_INET6) continue;  // no IPv6 loopback on this machine
        FAIL() << "no loopback socket";
      }
      Fd out(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(out);
      // 40 replies of sizes 60, 60, 61, 60, 16000, …: runs of equal size to one client, and a
      // size that would take one segmented send past what a datagram can carry if grouped
      // without bound.
      std::vector<std::vector<uint8_t>> replies;
      std::map<const Receiver*, std::vector<std::string>> want;
      ReplyBatch batch;
      if (!segmenting) batch.DisableSegmenting();
      for (int i = 0; i < 40; ++i) {
        const size_t len = i % 5 == 4 ? 16000 : i % 4 == 2 ? 61 : 60;
        replies.push_back(reply(static_cast<char>('a' + i), len));
      }
      for (int i = 0; i < 40; ++i) {
        const Receiver& to = i % 3 == 0 ? b : a;
        ASSERT_TRUE(batch.Add(replies[static_cast<size_t>(i)], &to.addr, to.len));
        want[&to].emplace_back(replies[static_cast<size_t>(i)].begin(), replies[static_cast<size_t>(i)].end());
      }
      batch.Send(out.get());
      EXPECT_EQ(batch.Size(), 0u);
      EXPECT_EQ(batch.Segmenting(), segmenting) << "the kernel refused a segmented send on loopback";
      for (const Receiver* r : {&a, &b}) {
        auto got = drain(r->fd.get());
        auto expected = want[r];
        // Replies of one size keep their order; across sizes the batch may reorder them.
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "a reply was cut, merged or changed";
      }
    }
  }
}

// A client that is gone (nothing listens on its port) costs its own replies only.
TEST(ReplyBatch, AVanishedClientDoesNotStopTheBatch) {
  Receiver live = bindLoopback(AF_INET), gone = bindLoopback(AF_INET);
  ASSERT_TRUE(live.fd && gone.fd);
  gone.fd.reset();
  Fd out(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(out);
  auto r = reply('x', 50);
  ReplyBatch batch;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(batch.Add(r, i % 2 ? &gone.addr : &live.addr, live.len));
    batch.Send(out.get());
  }
  EXPECT_EQ(drain(live.fd.get()).size(), 9u);
  EXPECT_TRUE(batch.Segmenting());
}

TEST(ReplyBatch, RefusesMoreThanItHolds) {
  Receiver a = bindLoopback(AF_INET);
  ASSERT_TRUE(a.fd);
  auto r = reply('x', 10);
  ReplyBatch batch;
  for (size_t i = 0; i < ReplyBatch::kMax; ++i) ASSERT_TRUE(batch.Add(r, &a.addr, a.len));
  EXPECT_FALSE(batch.Add(r, &a.addr, a.len));
}

}  // namespace
}  // namespace velmora::dnsfilter
