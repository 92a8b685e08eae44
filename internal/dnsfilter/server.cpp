// Serving loops over plain POSIX sockets. UDP readers take queries in batches (recvmmsg) and
// answer blocked and refused names in place, in batches (replybatch.h); a forwarded query is sent
// upstream by the reader itself and answered by the forwarder's receiver thread (forward.h).
// Rewrites and the TCP retries of truncated answers block, so they go to a small pool of worker
// threads and a slow resolver never holds up the readers. TCP gets one thread per connection,
// which is rare (truncated answers) and capped; when the slots are full the idlest gives way.
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "internal/dnsfilter/dnsfilter.h"
#include "internal/dnsfilter/forward.h"
#include "internal/dnsfilter/net.h"
#include "internal/dnsfilter/replybatch.h"
#include "internal/dnsfilter/resolve.h"
#include "internal/dnsfilter/upstream.h"

namespace velmora::dnsfilter {

using common::Error;
using common::Result;

namespace {

constexpr int kBatch = 32;
static_assert(kBatch <= static_cast<int>(ReplyBatch::kMax), "a batch's replies fit one reply batch");
// A reader that found several queries waiting, but not a whole batch, naps this long before
// reading again, so that its next wake-up finds a batch: under load each wake-up (a context
// switch, in a virtual machine an exit) costs as much as answering several queries. A lone query,
// the usual case on a quiet PC, never waits; one that arrives during the nap waits about this long
// (plus the thread's timer slack).
constexpr auto kGatherNap = std::chrono::microseconds(30);
constexpr size_t kMaxUdpQuery = 4096;
constexpr size_t kMaxWorkers = 64;
constexpr size_t kMaxQueued = 1024;
constexpr size_t kMaxTcpConns = 64;
constexpr int kTcpIdleMs = 8000;
constexpr int kTcpIoMs = 2000;
constexpr int kUdpRcvBuf = 4 << 20;

Error sysError(std::string_view what) {
  return Error::New(std::string(what) + " : " + std::strerror(errno));
}

int defaultReaders() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  return std::clamp(n, 1, 4);
}

// The time of one batch: its queries arrived together, and one reading of the clock serves them
// all.
struct BatchClock final : common::WallClock {
  common::SysTime t{};
  common::SysTime Now() const override { return t; }
};

struct Job {
  Work w;
  sockaddr_storage from{};
  socklen_t fromLen = 0;
  // A forwarded query whose UDP answer was truncated: retried over TCP to tcpTo.
  std::unique_ptr<Forwarding> fwd;
  std::string tcpTo;
};

}  // namespace

struct Server::Impl {
  Server& srv;
  Fd udp, tcp, stop;
  SockAddr bound;
  std::atomic<bool> stopping{false};
  std::vector<std::jthread> readers;
  std::jthread acceptor;

  struct Conn {
    Fd fd;
    std::atomic<bool> done{false};
    std::atomic<bool> busy{false};    // a query is being answered
    std::atomic<uint64_t> lastUse{0};  // activity tick of the last query, or of the accept
    bool evicted = false;             // shut to make room; under connMu
    std::jthread th;
  };
  std::mutex connMu;
  std::list<std::unique_ptr<Conn>> conns;
  // Orders activity across connections: the smallest lastUse is the one idle the longest.
  std::atomic<uint64_t> tick{0};

  std::mutex poolMu;
  std::condition_variable poolCv;
  std::deque<std::unique_ptr<Job>> jobs;
  std::vector<std::jthread> workers;
  size_t idle = 0;
  bool poolStop = false;

  // Forwarded UDP queries, when the real exchange is in use (a replacement exchange, as tests
  // install, goes through the workers instead).
  std::unique_ptr<Forwarder> fwd;

  explicit Impl(Server& s) : srv(s) {}

  ExchangeFunc exchangeFn() {
    return [this](std::span<const uint8_t> q) { return srv.exchange(q); };
  }

  void emit(const Work& w) {
    if (w.hasEvent && srv.OnEvent) srv.OnEvent(w.ev);
  }

  // Waits until fd has one of events or the server stops; false on stop or timeout.
  bool waitFor(int fd, short events, int ms) {
    for (;;) {
      pollfd p[2] = {{fd, events, 0}, {stop.get(), POLLIN, 0}};
      const int n = ::poll(p, 2, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || p[1].revents) return false;
      return true;
    }
  }

  void readLoop() {
    std::vector<uint8_t> bufs(kBatch * kMaxUdpQuery);
    mmsghdr rmsg[kBatch] = {};
    iovec riov[kBatch];
    sockaddr_storage from[kBatch];
    ReplyBatch replies;
    std::vector<Work> works(kBatch);
    BatchClock now;
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        riov[i] = {bufs.data() + static_cast<size_t>(i) * kMaxUdpQuery, kMaxUdpQuery};
        rmsg[i].msg_hdr = {};
        rmsg[i].msg_hdr.msg_iov = &riov[i];
        rmsg[i].msg_hdr.msg_iovlen = 1;
        rmsg[i].msg_hdr.msg_name = &from[i];
        rmsg[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      // Blocks for the first datagram, then takes whatever else is queued: one system call per
      // batch under load. Shutdown wakes it by shutting the socket's receive side.
      const int n = ::recvmmsg(udp.get(), rmsg, kBatch, MSG_WAITFORONE, nullptr);
      if (stopping.load(std::memory_order_relaxed)) return;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED)
          return;  // the socket is gone
        continue;
      }
      now.t = srv.Clock->Now();
      for (int i = 0; i < n; ++i) {
        if (rmsg[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any query we accept
        const std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(riov[i].iov_base),
                                          rmsg[i].msg_len);
        Work& w = works[static_cast<size_t>(i)];
        const Step step = Begin(in, true, srv.Decide, now, w);
        if (step == Step::Drop) continue;
        if (step == Step::Upstream && fwd && w.d.action == Action::Allow) {
          auto f = std::make_unique<Forwarding>();
          std::swap(f->w, w);
          f->from = from[i];
          f->fromLen = rmsg[i].msg_hdr.msg_namelen;
          fwd->Submit(std::move(f));
          continue;
        }
        if (step == Step::Upstream) {
          auto job = std::make_unique<Job>();
          std::swap(job->w, w);
          job->from = from[i];
          job->fromLen = rmsg[i].msg_hdr.msg_namelen;
          push(std::move(job));
          continue;
        }
        emit(w);
        replies.Add(w.reply, &from[i], rmsg[i].msg_hdr.msg_namelen);
      }
      replies.Send(udp.get());
      if (n >= 2 && n < kBatch) std::this_thread::sleep_for(kGatherNap);
    }
  }

  void push(std::unique_ptr<Job> job) {
    std::lock_guard l(poolMu);
    if (poolStop || jobs.size() >= kMaxQueued) return;  // overloaded: the client will retry
    jobs.push_back(std::move(job));
    if (jobs.size() > idle && workers.size() < kMaxWorkers)
      workers.emplace_back([this] { workLoop(); });
    else
      poolCv.notify_one();
  }

  void workLoop() {
    const ExchangeFunc ex = exchangeFn();
    std::unique_lock l(poolMu);
    for (;;) {
      while (jobs.empty() && !poolStop) {
        ++idle;
        poolCv.wait(l);
        --idle;
      }
      if (jobs.empty()) return;
      std::unique_ptr<Job> job = std::move(jobs.front());
      jobs.pop_front();
      l.unlock();
      if (job->fwd) {
        tcpRetry(std::move(job->fwd), job->tcpTo);
        l.lock();
        continue;
      }
      Finish(job->w, ex);
      emit(job->w);
      ::sendto(udp.get(), job->w.reply.data(), job->w.reply.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&job->from), job->fromLen);
      job.reset();
      l.lock();
    }
  }

  // The forwarder's finished queries: the event, then the reply.
  void forwarded(std::unique_ptr<Forwarding> f) {
    emit(f->w);
    ::sendto(udp.get(), f->w.reply.data(), f->w.reply.size(), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&f->from), f->fromLen);
  }

  void tcpRetry(std::unique_ptr<Forwarding> f, const std::string& hostport) {
    const auto left = f->deadline - srv.Mono->Now();
    if (left <= decltype(left)::zero()) {
      f->last = kErrDeadline;
      fwd->Resume(std::move(f));
      return;
    }
    auto r = SocketDialer().Tcp(hostport, f->w.query, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    if (r && r->size() >= wire::kHeaderLen && wire::Get16(*r, 0) == wire::Get16(f->w.query, 0) &&
        wire::SameQuestion(f->w.query, *r)) {
      fwd->Finish(std::move(f), std::move(*r));
      return;
    }
    f->last = r ? Error::New("réponse amont invalide") : r.error();
    fwd->Resume(std::move(f));
  }

  void acceptLoop() {
    for (;;) {
      if (!waitFor(tcp.get(), POLLIN, -1)) return;
      Fd c(::accept4(tcp.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!c) continue;
      std::lock_guard l(connMu);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          (*it)->th.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      if (liveConns() >= kMaxTcpConns && !evictIdlest()) continue;  // all busy: c closes here
      auto conn = std::make_unique<Conn>();
      conn->fd = std::move(c);
      conn->lastUse = ++tick;
      Conn* raw = conn.get();
      conn->th = std::jthread([this, raw] {
        serveConn(*raw);
        raw->done = true;
      });
      conns.push_back(std::move(conn));
    }
  }

  // Under connMu. Connections shut to make room are on their way out and no longer count.
  size_t liveConns() const {
    return static_cast<size_t>(
        std::count_if(conns.begin(), conns.end(), [](const auto& c) { return !c->evicted && !c->done; }));
  }

  // Under connMu. With every slot taken, any local process could hold them all idle and break
  // the TCP retry of truncated answers; so the connection idle the longest gives way to the new
  // one. Its thread wakes from its wait on the shut socket and ends. False when every connection
  // is answering a query.
  bool evictIdlest() {
    Conn* victim = nullptr;
    for (auto& c : conns) {
      if (c->evicted || c->done || c->busy) continue;
      if (!victim || c->lastUse < victim->lastUse) victim = c.get();
    }
    if (!victim) return false;
    victim->evicted = true;
    ::shutdown(victim->fd.get(), SHUT_RDWR);
    return true;
  }

  bool ioAll(int fd, uint8_t* p, size_t n, bool writing, int firstMs) {
    size_t done = 0;
    int ms = firstMs;
    while (done < n) {
      const ssize_t r =
          writing ? ::send(fd, p + done, n - done, MSG_NOSIGNAL) : ::recv(fd, p + done, n - done, 0);
      if (r > 0) {
        done += static_cast<size_t>(r);
        ms = kTcpIoMs;
        continue;
      }
      if (r == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      if (!waitFor(fd, writing ? POLLOUT : POLLIN, ms)) return false;
    }
    return true;
  }

  void serveConn(Conn& conn) {
    const int fd = conn.fd.get();
    const ExchangeFunc ex = exchangeFn();
    Work w;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    for (;;) {
      conn.busy = false;
      uint8_t lenb[2];
      if (!ioAll(fd, lenb, 2, false, kTcpIdleMs)) return;
      const size_t len = static_cast<size_t>(lenb[0] << 8 | lenb[1]);
      if (len == 0) return;
      in.resize(len);
      if (!ioAll(fd, in.data(), len, false, kTcpIoMs)) return;
      // Only a whole query counts as activity: a peer trickling bytes stays the idlest.
      conn.busy = true;
      conn.lastUse = ++tick;
      const Step step = Begin(in, false, srv.Decide, *srv.Clock, w);
      if (step == Step::Drop) continue;
      if (step == Step::Upstream) Finish(w, ex);
      emit(w);
      if (w.reply.size() > 65535) return;
      out.resize(2 + w.reply.size());
      wire::Put16(out, 0, static_cast<uint16_t>(w.reply.size()));
      std::copy(w.reply.begin(), w.reply.end(), out.begin() + 2);
      if (!ioAll(fd, out.data(), out.size(), true, kTcpIoMs)) return;
    }
  }

  void shutdown() {
    const uint64_t one = 1;
    stopping = true;
    if (stop) (void)!::write(stop.get(), &one, sizeof one);
    if (udp) {
      ::shutdown(udp.get(), SHUT_RD);
      // One empty datagram per reader as well, in case shutting down did not wake one of them.
      Fd poke(::socket(bound.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      for (size_t i = 0; poke && i < readers.size(); ++i)
        ::sendto(poke.get(), "", 0, 0, bound.addr(), bound.len);
    }
    for (auto& r : readers) r.join();
    readers.clear();
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard l(connMu);
      for (auto& c : conns) c->th.join();
      conns.clear();
    }
    if (fwd) fwd->Stop();
    std::vector<std::jthread> ws;
    {
      std::lock_guard l(poolMu);
      poolStop = true;
      poolCv.notify_all();
      ws.swap(workers);
    }
    for (auto& t : ws) t.join();
    udp.reset();
    tcp.reset();
  }
};

Server::Server() = default;
Server::~Server() {
  Shutdown();
}

void Server::SetUpstreams(std::vector<std::string> list) {
  std::unique_lock l(upMu);
  Upstreams = std::move(list);
  if (impl_ && impl_->fwd) impl_->fwd->SetUpstreams(Upstreams);
}

std::vector<std::string> Server::upstreams() const {
  std::shared_lock l(upMu);
  return Upstreams;
}

Result<std::vector<uint8_t>> Server::exchange(std::span<const uint8_t> query) {
  if (Exchange) return Exchange(query);
  return ExchangeWith(upstreams(), query, SocketDialer(), *Mono);
}

namespace {

Result<Fd> listenOn(const SockAddr& a, int type) {
  // The UDP socket stays blocking: its readers sleep in recvmmsg.
  Fd s(::socket(a.ss.ss_family, type | SOCK_CLOEXEC | (type == SOCK_STREAM ? SOCK_NONBLOCK : 0), 0));
  const char* proto = type == SOCK_DGRAM ? "udp" : "tcp";
  if (!s) return sysError(std::string("socket ") + proto);
  const int on = 1;
  if (a.ss.ss_family == AF_INET6) ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (type == SOCK_STREAM) ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (type == SOCK_DGRAM) {
    // Room for bursts: with the default buffer a burst of junk from one local process (or a
    // browser opening fifty tabs) overflows it and real queries are dropped. The forced variant
    // passes the system cap when the service has the right; otherwise the cap applies.
    const int bytes = kUdpRcvBuf;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
      ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // Replies go out with "don't fragment": they are at most the client's UDP size (1232 bytes at
    // most) and sent to local clients, and the kernel then gives them an IP ID without going
    // through its shared, hashed ID generator on every datagram.
    if (a.ss.ss_family == AF_INET) {
      const int df = IP_PMTUDISC_DO;
      ::setsockopt(s.get(), IPPROTO_IP, IP_MTU_DISCOVER, &df, sizeof df);
    }
  }
  if (::bind(s.get(), a.addr(), a.len) != 0)
    return sysError(std::string("écoute ") + proto + " " + FormatSockAddr(a));
  if (type == SOCK_STREAM && ::listen(s.get(), 128) != 0)
    return sysError(std::string("écoute ") + proto + " " + FormatSockAddr(a));
  return s;
}

}  // namespace

Result<std::string> Server::Start(std::string_view address) {
  if (!Decide) return kErrNoDecide;
  if (impl_) return Error::New("dnsfilter : serveur déjà démarré");
  auto sa = ParseHostPort(address, true);
  if (!sa) return sa.error();
  auto u = listenOn(*sa, SOCK_DGRAM);
  if (!u) return u.error();
  SockAddr bound;
  bound.len = sizeof bound.ss;
  if (::getsockname(u->get(), bound.addr(), &bound.len) != 0) return sysError("adresse udp");
  // TCP on exactly the address UDP obtained; on failure the UDP socket closes with u.
  auto t = listenOn(bound, SOCK_STREAM);
  if (!t) return t.error();
  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return sysError("eventfd");

  auto impl = std::make_unique<Impl>(*this);
  impl->udp = std::move(*u);
  impl->tcp = std::move(*t);
  impl->stop = std::move(stop);
  impl->bound = bound;
  Impl* p = impl.get();
  if (!Exchange) {
    impl->fwd = std::make_unique<Forwarder>(
        *Mono, [p](std::unique_ptr<Forwarding> f) { p->forwarded(std::move(f)); },
        [p](std::unique_ptr<Forwarding> f, std::string hostport) {
          auto job = std::make_unique<Job>();
          job->fwd = std::move(f);
          job->tcpTo = std::move(hostport);
          p->push(std::move(job));
        });
    {
      std::shared_lock l(upMu);
      impl->fwd->SetUpstreams(Upstreams);
    }
    if (auto e = impl->fwd->Start()) return e;
  }
  const int readers = Readers > 0 ? Readers : defaultReaders();
  for (int i = 0; i < readers; ++i) impl->readers.emplace_back([p] { p->readLoop(); });
  impl->acceptor = std::jthread([p] { p->acceptLoop(); });
  impl_ = std::move(impl);
  return FormatSockAddr(bound);
}

void Server::Shutdown() {
  if (!impl_) return;
  impl_->shutdown();
  // The object is kept: a stopped server is never started again.
}

}  // namespace velmora::dnsfilter
