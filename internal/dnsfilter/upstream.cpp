/*
 * Sends a DNS query to a list of resolvers in turn and returns the first answer that passes the
 * checks. ExchangeWith owns the time budget: it completes each address with HostPort, tries UDP,
 * moves to TCP on the same address when the reply is truncated, and vets replies with check.
 * RealDialer turns each timeout into one fixed deadline shared by all the waits of that attempt.
 * Its sockets are non-blocking, so the waiting happens in poll through waitFor.
 */
#include "internal/dnsfilter/upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/dnsfilter/dnsfilter.h"
#include "internal/dnsfilter/net.h"
#include "internal/dnsfilter/wire.h"

namespace velmora::dnsfilter {

using common::Error;
using common::Result;
using namespace std::chrono;

std::string HostPort(std::string_view addr) {
  const size_t colons = static_cast<size_t>(std::count(addr.begin(), addr.end(), ':'));
  // Exactly one colon means host:port; several without a closing bracket mean a bare IPv6 address.
  // A bracketed IPv6 address is kept as it is, even without a port.
  const bool bare = colons == 0 || (colons > 1 && addr.find(']') == std::string_view::npos);
  if (!bare) return std::string(addr);
  while (!addr.empty() && (addr.front() == '[' || addr.front() == ']')) addr.remove_prefix(1);
  while (!addr.empty() && (addr.back() == '[' || addr.back() == ']')) addr.remove_suffix(1);
  if (addr.find(':') == std::string_view::npos) return std::string(addr) + ":53";
  std::string out = "[";
  out.append(addr);
  out.append("]:53");
  return out;
}

namespace {

const Error kErrBadAnswer = Error::New("réponse amont invalide");

Error sysError(std::string_view what) {
  return Error::New(std::string(what) + " : " + std::strerror(errno));
}

int msLeft(Deadline d) {
  const auto left = duration_cast<milliseconds>(d.at - common::SystemMono().Now()).count();
  // A passed deadline gives 0, which makes poll return at once; a negative value would make it
  // wait without limit.
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for fd to become ready for events before the deadline.
Error waitFor(int fd, short events, Deadline d) {
  for (;;) {
    pollfd p{fd, events, 0};
    // Worked out again on each pass, so interrupted waits do not extend the deadline.
    const int ms = msLeft(d);
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("attente");
    if (n == 0) return kErrDeadline;
    return {};
  }
}

class RealDialer final : public Dialer {
 public:
  Result<std::vector<uint8_t>> Udp(const std::string& hostport, std::span<const uint8_t> query,
                                   nanoseconds timeout) override {
    auto sa = ParseHostPort(hostport);
    if (!sa) return sa.error();
    const Deadline d{common::SystemMono().Now() + timeout};
    Fd s(::socket(sa->ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return sysError("socket udp");
    // On a UDP socket this sends nothing: it fixes the peer, so datagrams from other addresses or
    // ports are not delivered.
    if (::connect(s.get(), sa->addr(), sa->len) != 0) return sysError("connexion udp");
    if (::send(s.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size()))
      return sysError("envoi udp");
    const uint16_t id = query.size() >= 2 ? wire::Get16(query, 0) : 0;
    // One receive buffer per thread, rather than zeroing 64 KiB for every exchange.
    thread_local std::vector<uint8_t> buf(65535);
    for (;;) {
      if (auto e = waitFor(s.get(), POLLIN, d)) return e;
      const ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
      if (n < 0) {
        // Readiness does not guarantee a datagram, so an empty read goes back to waiting under the
        // same deadline.
        if (errno == EAGAIN || errno == EINTR) continue;
        return sysError("réception udp");
      }
      // Stray or spoofed datagrams (wrong ID, not a response, another question) are skipped, not
      // taken as answers: a forger has to guess the question as well as the ID and the port.
      const std::span<const uint8_t> got(buf.data(), static_cast<size_t>(n));
      // The length is tested first, since bytes past n may be left over from earlier exchanges.
      if (n < static_cast<ssize_t>(wire::kHeaderLen) || wire::Get16(buf, 0) != id ||
          !(wire::Get16(buf, 2) & wire::kFlagQR) || !wire::SameQuestion(query, got))
        continue;
      return std::vector<uint8_t>(buf.begin(), buf.begin() + n);
    }
  }

  Result<std::vector<uint8_t>> Tcp(const std::string& hostport, std::span<const uint8_t> query,
                                   nanoseconds timeout) override {
    auto sa = ParseHostPort(hostport);
    if (!sa) return sa.error();
    if (query.size() > 65535) return kErrBadAnswer;
    const Deadline d{common::SystemMono().Now() + timeout};
    Fd s(::socket(sa->ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return sysError("socket tcp");
    if (::connect(s.get(), sa->addr(), sa->len) != 0) {
      if (errno != EINPROGRESS) return sysError("connexion tcp");
      // POLLOUT tells that the connection attempt ended, not that it succeeded; SO_ERROR below
      // holds the outcome.
      if (auto e = waitFor(s.get(), POLLOUT, d)) return e;
      int soerr = 0;
      socklen_t l = sizeof soerr;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soerr, &l);
      if (soerr != 0) {
        errno = soerr;
        return sysError("connexion tcp");
      }
    }
    std::vector<uint8_t> out(2 + query.size());
    wire::Put16(out, 0, static_cast<uint16_t>(query.size()));
    std::copy(query.begin(), query.end(), out.begin() + 2);
    if (auto e = ioAll(s.get(), out.data(), out.size(), true, d)) return e;
    uint8_t lenb[2];
    if (auto e = ioAll(s.get(), lenb, 2, false, d)) return e;
    // High byte first: 0x01 0x2C gives 300. A zero length gives an empty body, which check then
    // refuses as too short.
    std::vector<uint8_t> body(static_cast<size_t>(lenb[0] << 8 | lenb[1]));
    if (auto e = ioAll(s.get(), body.data(), body.size(), false, d)) return e;
    return body;
  }

 private:
  static Error ioAll(int fd, uint8_t* p, size_t n, bool writing, Deadline d) {
    size_t done = 0;
    while (done < n) {
      // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that could end the
      // process.
      const ssize_t r =
          writing ? ::send(fd, p + done, n - done, MSG_NOSIGNAL) : ::recv(fd, p + done, n - done, 0);
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (r == 0) return Error::New("connexion tcp fermée");
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return sysError(writing ? "envoi tcp" : "réception tcp");
      if (auto e = waitFor(fd, writing ? POLLOUT : POLLIN, d)) return e;
    }
    return {};
  }
};

Error check(std::span<const uint8_t> query, const std::vector<uint8_t>& answer) {
  auto m = wire::Parse(answer);
  if (!m) return Error::Wrap(kErrBadAnswer.Text(), m.error());
  // Needed here as well because RealDialer's Tcp, unlike its Udp, returns the body without
  // comparing IDs.
  if (query.size() >= 2 && m->h.id != wire::Get16(query, 0)) return kErrBadAnswer;
  if (!wire::SameQuestion(query, answer)) return kErrBadAnswer;
  return {};
}

}  // namespace

Dialer& SocketDialer() {
  static RealDialer d;
  return d;
}

Result<std::vector<uint8_t>> ExchangeWith(const std::vector<std::string>& upstreams,
                                          std::span<const uint8_t> query, Dialer& dialer,
                                          const common::MonoClock& mono) {
  if (upstreams.empty()) return kErrNoUpstream;
  const auto deadline = mono.Now() + kExchangeBudget;
  const size_t n = upstreams.size();
  Error last;
  for (size_t i = 0; i < std::min(n, kMaxUpstreamTries); ++i) {
    const std::string hp = HostPort(upstreams[i]);
    // Time an attempt leaves unused passes to the later ones. With four addresses the first gets
    // 1800 / 4 = 450 ms; if it fails after 100 ms, the second gets 1700 / 3, about 567 ms.
    auto left = deadline - mono.Now();
    if (left <= decltype(left)::zero()) break;
    // The divisor counts the whole list, even the addresses beyond the ones tried.
    auto r = dialer.Udp(hp, query, duration_cast<nanoseconds>(left) / static_cast<long>(n - i));
    if (r) {
      if (auto e = check(query, *r)) {
        last = Error::Wrap(hp, e);
        continue;
      }
      // check has parsed the message, so the flags are in range. The response code is not
      // examined: a reply such as SERVFAIL ends the exchange too.
      if (!(wire::Get16(*r, 2) & wire::kFlagTC)) return r;
      // TCP gets all the time left rather than a share, so a slow one can use up the turn of later
      // addresses.
      left = deadline - mono.Now();
      if (left <= decltype(left)::zero()) {
        last = kErrDeadline;
        break;
      }
      r = dialer.Tcp(hp, query, duration_cast<nanoseconds>(left));
      if (r) {
        if (auto e = check(query, *r)) {
          last = Error::Wrap(hp, e);
          continue;
        }
        return r;
      }
    }
    // r holds the UDP error, or the TCP one if that step ran.
    last = Error::Wrap(hp, r.error());
  }
  if (last) return last;
  return kErrDeadline;
}

}  // namespace velmora::dnsfilter
