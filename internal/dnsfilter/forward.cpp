/*
 * Sends each query to one upstream at a time over pooled UDP sockets and moves to the next
 * upstream when an attempt fails or runs out of time. attempt() moves a Forwarding into pending_
 * under a key of socket and query ID; the answer, refused port or timer that takes it out passes
 * it on to Finish(), Resume() or the TCP callback. Submitting threads and the receiver share these
 * tables through mu_, which is released before a forwarding is passed on, because attempt() locks
 * it again.
 */
#include "internal/dnsfilter/forward.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/dnsfilter/upstream.h"
#include "internal/dnsfilter/wire.h"

namespace velmora::dnsfilter {

using common::Error;
using namespace std::chrono;

namespace {

// Sockets per upstream, and when one is replaced by a fresh one (new random source port).
constexpr size_t kPoolSize = 4;
constexpr uint32_t kSockUses = 512;
constexpr auto kSockAge = seconds(30);

const Error kErrBadAnswer = Error::New("réponse amont invalide");

Error sysError(std::string_view what) {
  return Error::New(std::string(what) + " : " + std::strerror(errno));
}

}  // namespace

struct Forwarder::Sock {
  uint32_t id = 0;
  Fd fd;
  uint32_t uses = 0;
  common::MonoTime born{};
  std::string hostport;
};

struct Forwarder::Upstream {
  std::string hostport;
  SockAddr addr;
  Error bad;  // the address cannot be dialled (not numeric)
  std::vector<std::shared_ptr<Sock>> pool;
  size_t rr = 0;
};

Forwarder::Forwarder(const common::MonoClock& mono, DoneFunc done, TcpFunc tcp)
    : mono_(mono), done_(std::move(done)), tcp_(std::move(tcp)) {}

Forwarder::~Forwarder() {
  Stop();
}

Error Forwarder::Start() {
  epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return sysError("epoll");
  wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return sysError("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  // A null pointer marks the wake-up descriptor; the other registrations carry the address of
  // their Sock.
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return sysError("epoll");
  rx_ = std::jthread([this] { receiveLoop(); });
  return {};
}

void Forwarder::Stop() {
  if (!rx_.joinable()) return;
  // The flag is set before the write, so the receiver woken by it sees the flag and leaves its
  // loop. The tables are cleared only after the join, when the receiver can no longer use a bare
  // Sock pointer.
  stopping_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  rx_.join();
  std::lock_guard l(mu_);
  pending_.clear();
  ups_.clear();
  retired_.clear();
}

void Forwarder::SetUpstreams(const std::vector<std::string>& list) {
  std::vector<std::shared_ptr<Upstream>> ups;
  for (size_t i = 0; i < std::min(list.size(), kMaxUpstreamTries); ++i) {
    auto u = std::make_shared<Upstream>();
    u->hostport = HostPort(list[i]);
    auto a = ParseHostPort(u->hostport);
    if (a)
      u->addr = *a;
    else
      u->bad = a.error();
    ups.push_back(std::move(u));
  }
  std::lock_guard l(mu_);
  // Sockets of the old list stay open for the answers still on their way.
  for (auto& u : ups_)
    for (auto& s : u->pool) retired_.push_back(std::move(s));
  // A forwarding in flight keeps its index, which from here on counts in the new list.
  ups_ = std::move(ups);
  listSize_ = list.size();
}

// Called with mu_ held. The pool grows by one socket per call until it has four, then the slots
// are taken in turn. A socket carries at most 512 queries, counting the one it was opened for.
// Returns null when no socket can be opened, connected or watched.
std::shared_ptr<Forwarder::Sock> Forwarder::pick(Upstream& u, common::MonoTime now) {
  size_t slot = u.pool.size();
  if (u.pool.size() >= kPoolSize) {
    slot = u.rr++ % u.pool.size();
    auto& s = u.pool[slot];
    if (s->uses < kSockUses && now - s->born < kSockAge) {
      ++s->uses;
      return s;
    }
    retired_.push_back(std::move(s));  // closed by the receiver once nothing waits on it
  }
  auto s = std::make_shared<Sock>();
  s->fd = Fd(::socket(u.addr.ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Connecting makes the kernel pick a random source port and drop datagrams from anyone but
  // this upstream.
  if (!s->fd || ::connect(s->fd.get(), u.addr.addr(), u.addr.len) != 0) {
    // When an old socket was being replaced, the move above left its slot null; the slot is
    // removed so that a later call does not dereference it.
    if (slot < u.pool.size()) u.pool.erase(u.pool.begin() + static_cast<std::ptrdiff_t>(slot));
    return nullptr;
  }
  s->id = nextSockId_++;
  s->born = now;
  s->uses = 1;
  s->hostport = u.hostport;
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Epoll keeps this bare pointer, so the Sock must stay in a pool or in retired_ while its
  // descriptor is open.
  ev.data.ptr = s.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s->fd.get(), &ev) != 0) {
    if (slot < u.pool.size()) u.pool.erase(u.pool.begin() + static_cast<std::ptrdiff_t>(slot));
    return nullptr;
  }
  if (slot < u.pool.size())
    u.pool[slot] = s;
  else
    u.pool.push_back(s);
  return s;
}

void Forwarder::Submit(std::unique_ptr<Forwarding> f) {
  f->deadline = mono_.Now() + kExchangeBudget;
  f->next = 0;
  attempt(std::move(f));
}

void Forwarder::Resume(std::unique_ptr<Forwarding> f) {
  ++f->next;
  attempt(std::move(f));
}

// The loop ends in one of two ways: f is in pending_ once its datagram is sent, or it goes to
// fail() when the list or the time is used up or the forwarder is stopping.
void Forwarder::attempt(std::unique_ptr<Forwarding> f) {
  for (;;) {
    std::shared_ptr<Sock> sock;
    uint64_t key = 0, seq = 0;
    {
      std::lock_guard l(mu_);
      if (ups_.empty() && f->next == 0) f->last = kErrNoUpstream;
      if (f->next >= ups_.size() || stopping_) break;
      const auto now = mono_.Now();
      const auto left = f->deadline - now;
      if (left <= decltype(left)::zero()) break;
      Upstream& u = *ups_[f->next];
      if (u.bad) {
        f->last = Error::Wrap(u.hostport, u.bad);
        ++f->next;
        continue;
      }
      sock = pick(u, now);
      if (!sock) {
        f->last = Error::Wrap(u.hostport, sysError("socket udp"));
        ++f->next;
        continue;
      }
      // A fresh random ID for every attempt, unique among the queries waiting on this socket.
      uint16_t id;
      do {
        id = static_cast<uint16_t>(::arc4random());
        // Socket 5 with ID 0x1234 gives key 0x51234, so two sockets can use the same ID at once.
        key = uint64_t{sock->id} << 16 | id;
      } while (pending_.count(key));
      wire::Put16(f->w.query, 0, id);
      // The divisor counts the whole list, even the addresses beyond the ones tried.
      const auto share = duration_cast<nanoseconds>(left) / static_cast<long>(listSize_ - f->next);
      // A key can come back after its query is answered, but seq differs, so a leftover timer
      // cannot expire a newer query.
      seq = ++seq_;
      // With 1.8 s left and three upstreams listed, the first gets 600 ms; if it times out, the
      // second gets 1.2 s / 2, again 600 ms. A quick failure leaves more time for the rest.
      timers_.push({now + share, key, seq});
      // The receiver may be asleep until a later timer; the write ends its epoll_wait so that it
      // computes a shorter timeout.
      if (now + share < wakeAt_) {
        wakeAt_ = now + share;
        const uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
      }
      Pending p;
      p.f = std::move(f);
      p.sock = sock;
      p.seq = seq;
      // Sent under the lock: the answer cannot be looked up before the query is recorded.
      const ssize_t n = ::send(sock->fd.get(), p.f->w.query.data(), p.f->w.query.size(), 0);
      if (n == static_cast<ssize_t>(p.f->w.query.size())) {
        pending_.emplace(key, std::move(p));
        return;
      }
      f = std::move(p.f);
      f->last = Error::Wrap(u.hostport, sysError("envoi udp"));
      ++f->next;
    }
  }
  fail(std::move(f));
}

void Forwarder::fail(std::unique_ptr<Forwarding> f) {
  // last is still empty when the loop ended before any attempt had failed, so the deadline error
  // stands in.
  FinishForward(f->w, f->last ? f->last : kErrDeadline);
  done_(std::move(f));
}

void Forwarder::Finish(std::unique_ptr<Forwarding> f, std::vector<uint8_t> answer) {
  if (!wire::Parse(answer)) {
    f->last = kErrBadAnswer;
    Resume(std::move(f));
    return;
  }
  FinishForward(f->w, std::move(answer));
  done_(std::move(f));
}

void Forwarder::readSock(Sock& s) {
  // Large enough for any UDP payload, so no answer is cut. The span below points into it, and the
  // bytes are copied before the next recv overwrites them.
  thread_local std::vector<uint8_t> buf(65535);
  for (;;) {
    const ssize_t n = ::recv(s.fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNREFUSED) {
        // The upstream's port is closed: every query waiting on this socket has failed.
        const Error e = Error::Wrap(s.hostport, sysError("réception udp"));
        std::vector<std::unique_ptr<Forwarding>> failed;
        {
          std::lock_guard l(mu_);
          for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.sock.get() == &s) {
              failed.push_back(std::move(it->second.f));
              it = pending_.erase(it);
            } else {
              ++it;
            }
          }
        }
        for (auto& f : failed) {
          f->last = e;
          Resume(std::move(f));
        }
        // recv has reported and cleared the socket's error, so reading goes on with whatever is
        // still queued.
        continue;
      }
      return;  // EAGAIN: nothing more for now
    }
    const std::span<const uint8_t> got(buf.data(), static_cast<size_t>(n));
    // The length is checked first because the flags and ID are read from the header. Without the
    // QR bit the datagram is a query, not an answer.
    if (got.size() < wire::kHeaderLen || !(wire::Get16(got, 2) & wire::kFlagQR)) continue;
    const uint64_t key = uint64_t{s.id} << 16 | wire::Get16(got, 0);
    std::unique_ptr<Forwarding> f;
    {
      std::lock_guard l(mu_);
      auto it = pending_.find(key);
      // Stray or spoofed: no query with this ID in flight here, or another question.
      if (it == pending_.end() || it->second.sock.get() != &s || !wire::SameQuestion(it->second.f->w.query, got))
        continue;
      f = std::move(it->second.f);
      pending_.erase(it);
    }
    // The pending entry is gone, so no timer here covers the TCP retry; the deadline is looked at
    // again only if it comes back through Resume().
    if (wire::Get16(got, 2) & wire::kFlagTC) {
      tcp_(std::move(f), s.hostport);
      continue;
    }
    Finish(std::move(f), std::vector<uint8_t>(got.begin(), got.end()));
  }
}

void Forwarder::expire(common::MonoTime now) {
  std::vector<std::unique_ptr<Forwarding>> late;
  {
    std::lock_guard l(mu_);
    while (!timers_.empty() && timers_.top().at <= now) {
      const Timer t = timers_.top();
      timers_.pop();
      auto it = pending_.find(t.key);
      if (it == pending_.end() || it->second.seq != t.seq) continue;  // answered meanwhile
      late.push_back(std::move(it->second.f));
      pending_.erase(it);
    }
  }
  for (auto& f : late) {
    f->last = kErrDeadline;
    Resume(std::move(f));
  }
}

void Forwarder::receiveLoop() {
  epoll_event evs[64];
  while (!stopping_) {
    int timeoutMs = -1;
    {
      std::lock_guard l(mu_);
      // Retired sockets close once no query waits on them; only this thread closes sockets, so
      // no event of this round can name one that is gone.
      std::erase_if(retired_, [](const std::shared_ptr<Sock>& s) { return s.use_count() == 1; });
      // Timers of answered queries are dropped only when they reach the top. The one left there
      // belongs to a query in flight and sets the sleep.
      while (!timers_.empty()) {
        const Timer& t = timers_.top();
        auto it = pending_.find(t.key);
        if (it != pending_.end() && it->second.seq == t.seq) break;
        timers_.pop();  // already answered
      }
      wakeAt_ = timers_.empty() ? common::MonoTime::max() : timers_.top().at;
      if (!timers_.empty()) {
        // The cast rounds down: 2.7 ms becomes 2, and the added one makes it 3. Without it the
        // loop would spin on zero timeouts during the last fraction of a millisecond.
        const auto left = duration_cast<milliseconds>(timers_.top().at - mono_.Now()).count() + 1;
        timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
    }
    const int n = ::epoll_wait(epoll_.get(), evs, 64, timeoutMs);
    if (stopping_) return;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.ptr == nullptr) {
        uint64_t v;
        (void)!::read(wake_.get(), &v, sizeof v);
        continue;
      }
      readSock(*static_cast<Sock*>(evs[i].data.ptr));
    }
    // Runs after the sockets are read, so an answer picked up in this round wins over its own
    // timeout.
    expire(mono_.Now());
  }
}

}  // namespace velmora::dnsfilter
