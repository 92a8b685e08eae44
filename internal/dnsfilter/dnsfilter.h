#pragma once
// The local DNS filter: answers queries on one loopback address over UDP and TCP, asks the
// decision function for every name, and blocks, rewrites or forwards to the upstream resolvers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/common/result.h"

namespace velmora::lists {
class Set;
}
namespace velmora::policy {
struct Child;
}

namespace velmora::dnsfilter {

enum class Action : int { Allow = 0, Block = 1, Rewrite = 2 };
// "allow", "block", "rewrite"; any other value prints as "allow".
std::string_view String(Action a);

struct Decision {
  Action action = Action::Allow;
  std::string target;    // rewrite: the host whose addresses are returned instead
  std::string category;  // list category that caused a block
  std::string reason;    // "always", "allow_domains", "block_domains", "whitelist", ...
  friend bool operator==(const Decision&, const Decision&) = default;
};

struct Event {
  common::SysTime time;
  std::string domain;  // lower-cased, one trailing dot removed
  uint16_t qtype = 0;
  Action action = Action::Allow;
  std::string category;
  std::string reason;
  bool failed = false;  // an allowed or rewritten name answered with SERVFAIL
};

// The rule order for one name under one child's effective rules (only its web rules are read).
// `set` may be null when no lists are loaded; then no list covers anything. First match wins:
// encrypted-DNS endpoints and the "doh" and "chat_inconnus" lists, the child's allowed then
// blocked domains, whitelist mode, the blocked categories in the child's order; safe search and
// YouTube restricted mode apply to allowed names, explicitly allowed ones included.
Decision Decide(std::string_view name, const lists::Set* set, const policy::Child& rules);

using DecideFunc = std::function<Decision(std::string_view name)>;
using EventFunc = std::function<void(const Event&)>;
// Replacement for the upstream exchange: a query message in, the answer message or an error out.
using ExchangeFunc = std::function<common::Result<std::vector<uint8_t>>(std::span<const uint8_t> query)>;

inline const common::Error kErrNoDecide = common::Error::New("dnsfilter : Decide manquant");
inline const common::Error kErrNoUpstream = common::Error::New("aucun serveur amont");
inline const common::Error kErrDeadline = common::Error::New("délai dépassé");

// The reply to one query and, unless it was refused with NOTIMP, its event. An empty reply
// means nothing is sent back (fewer than 12 bytes, or a message that is itself a response).
struct Resolution {
  std::vector<uint8_t> reply;
  std::optional<Event> event;
};

class Server {
 public:
  // Configuration, set before Start.
  std::vector<std::string> Upstreams;  // "1.2.3.4", "1.2.3.4:5353", "::1", "[::1]:53"
  DecideFunc Decide;                   // required
  EventFunc OnEvent;                   // optional; runs before the reply is sent
  ExchangeFunc Exchange;               // optional replacement for the upstream exchange
  const common::WallClock* Clock = &common::SystemWall();
  const common::MonoClock* Mono = &common::SystemMono();
  // UDP reader threads; 0 picks one per CPU this process may run on, at most 4.
  int Readers = 0;

  Server();
  ~Server();  // shuts down when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds UDP, then TCP on exactly the same IP and port, and starts serving. Returns the bound
  // address as "127.0.0.1:53" or "[::1]:53". Address "host:0" picks a free port.
  common::Result<std::string> Start(std::string_view address);
  // Stops serving and waits for every task, in-flight upstream exchanges included.
  void Shutdown();

  void SetUpstreams(std::vector<std::string> list);
  std::vector<std::string> upstreams() const;

  // The whole per-query algorithm on one raw message.
  Resolution Resolve(std::span<const uint8_t> query, bool overUDP, const DecideFunc& decide);

  // The upstream exchange (the replacement when set, else the real one over the list).
  common::Result<std::vector<uint8_t>> exchange(std::span<const uint8_t> query);

  struct Impl;  // sockets and tasks, private to the package

 private:
  mutable std::shared_mutex upMu;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::dnsfilter
