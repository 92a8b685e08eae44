#pragma once
// Forwarding of UDP queries without a thread per query: the reader that took a query sends it
// upstream at once on a pooled socket, and one receiver thread matches the answers, retries the
// next upstream on timeout and sends the replies. The exchange keeps its rules: one 1.8 s budget,
// at most three upstreams tried in order with their share of the time left, TCP when the answer
// is truncated (done by a worker, since it blocks), SERVFAIL when every attempt failed.
//
// Safety of the answers: every query goes out with a fresh random ID on a socket connected to the
// upstream asked (so the kernel drops datagrams from anyone else), whose random source port the
// kernel chose; sockets are renewed after a few hundred queries or half a minute, so a forger
// never learns a port for long. An answer is taken only when its ID matches a query in flight on
// that socket and it repeats that query's question; anything else is stray and skipped.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/common/clock.h"
#include "internal/dnsfilter/net.h"
#include "internal/dnsfilter/resolve.h"

namespace velmora::dnsfilter {

// One forwarded query on its way: the work, where the reply goes, and where the exchange stands.
struct Forwarding {
  Work w;  // w.query holds the query as sent upstream (our random ID)
  sockaddr_storage from{};
  socklen_t fromLen = 0;
  common::MonoTime deadline{};  // end of the whole exchange
  size_t next = 0;              // index of the next upstream to try
  common::Error last;           // the last attempt's failure
};

class Forwarder {
 public:
  // Where finished forwardings go (reply built in w.reply, or failure recorded): the owner emits
  // the event and sends the reply.
  using DoneFunc = std::function<void(std::unique_ptr<Forwarding>)>;
  // A truncated answer: the owner retries over TCP to `hostport` off the receiver thread and then
  // calls Done or Resume.
  using TcpFunc = std::function<void(std::unique_ptr<Forwarding>, std::string hostport)>;

  Forwarder(const common::MonoClock& mono, DoneFunc done, TcpFunc tcp);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  common::Error Start();
  void Stop();  // joins the receiver; forwardings in flight are dropped

  // Replaces the upstream list (same forms as Server::Upstreams).
  void SetUpstreams(const std::vector<std::string>& list);

  // Starts the exchange for a query decided "allow" (w.query set, w.m parsed).
  void Submit(std::unique_ptr<Forwarding> f);
  // Goes on with the next upstream after a failed attempt (f->last set).
  void Resume(std::unique_ptr<Forwarding> f);

  // The answer for f is in `answer` (already checked): builds the reply and hands it to Done.
  void Finish(std::unique_ptr<Forwarding> f, std::vector<uint8_t> answer);

 private:
  struct Sock;
  struct Upstream;
  struct Timer {
    common::MonoTime at;
    uint64_t key;
    uint64_t seq;
    bool operator>(const Timer& o) const { return at > o.at; }
  };
  struct Pending {
    std::unique_ptr<Forwarding> f;
    std::shared_ptr<Sock> sock;
    uint64_t seq = 0;
  };

  void attempt(std::unique_ptr<Forwarding> f);
  void fail(std::unique_ptr<Forwarding> f);
  std::shared_ptr<Sock> pick(Upstream& u, common::MonoTime now);
  void receiveLoop();
  void readSock(Sock& s);
  void expire(common::MonoTime now);

  const common::MonoClock& mono_;
  DoneFunc done_;
  TcpFunc tcp_;
  Fd epoll_, wake_;
  std::jthread rx_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;  // everything below
  std::vector<std::shared_ptr<Upstream>> ups_;
  std::vector<std::shared_ptr<Sock>> retired_;  // out of the pools, open until their last answer
  size_t listSize_ = 0;  // the whole list's length: it divides the time left
  std::unordered_map<uint64_t, Pending> pending_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  uint64_t seq_ = 0;
  // When the receiver will wake next on its own; an earlier timer must wake it.
  common::MonoTime wakeAt_ = common::MonoTime::max();
  uint32_t nextSockId_ = 1;
};

}  // namespace velmora::dnsfilter
