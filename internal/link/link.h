#pragma once
// The console link: one WebSocket session that receives the console's pushes (policies,
// commands, the server time), authenticated by signing the console's challenge with the device
// key; beside it a drain task that uploads the outbox in signed POSTs at a steady pace; and
// signed one-shot calls. What it receives goes to the callbacks set by the service: the link
// interprets nothing beyond the message type.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/common/json.h"
#include "internal/common/log.h"
#include "internal/common/result.h"
#include "internal/link/http_client.h"
#include "internal/link/identity.h"
#include "internal/link/signer.h"
#include "internal/link/ws.h"
#include "internal/outbox/outbox.h"
#include "internal/policy/verify.h"
#include "internal/store/kv.h"

namespace velmora::link {

// The arguments of the commands that carry some, once checked (command.cpp).
struct SharedArgs {
  std::string date;
  int64_t usedElsewhere = 0;  // minutes
  bool jokerUsed = false;
  std::optional<int64_t> bank;  // minutes; none when absent or out of range
};
struct AnnounceArgs {
  std::string message;  // trimmed, at most 120 characters
  int64_t minutes = 0;
  common::SysTime pauseAt{};
};
struct DealCounterArgs {
  std::string requestId;
  int64_t minutes = 0;
  std::string offer;    // at most 300 characters
  std::string message;  // at most 300 characters
};
struct AddMinutesArgs {
  int64_t minutes = 0;
  std::string date;
  std::string ref;
};

// A command pushed by the console. An argument of the wrong JSON type counts as absent.
struct Command {
  std::string id;
  std::string name;
  std::string childId;
  common::Json args = common::Json::object();

  // Each reports kErrInvalidCommand when the name does not match or an argument is missing or
  // out of range. Numbers are truncated to whole minutes after the range check.
  common::Result<SharedArgs> SyncShared() const;
  common::Result<AnnounceArgs> Announce() const;
  common::Result<DealCounterArgs> DealCounter() const;
  common::Result<AddMinutesArgs> AddMinutes() const;
};
extern const common::Error kErrInvalidCommand;  // "commande invalide"

// A server message: {"type", "nonce" | "envelope" | "now" | the command's members}.
struct ServerMsg {
  std::string type;
  std::string nonce;
  common::Json envelope;
  std::string now;
  Command command;
};
// Parses one WebSocket text message; members of unexpected types make it unusable.
common::Result<ServerMsg> ParseServerMsg(std::string_view text);
// A challenge nonce that may be signed: not empty, no control character.
bool ValidNonce(std::string_view nonce);
// {"now": RFC 3339} and {"revoked": bool} bodies.
common::Result<common::SysTime> ParseTimeBody(std::string_view body);
common::Result<bool> ParseStatusBody(std::string_view body);

inline constexpr const char* kWSPath = "/api/v1/agent/ws";
inline constexpr const char* kEventsPath = "/api/v1/agent/events";
inline constexpr const char* kUsagePath = "/api/v1/agent/usage";
inline constexpr const char* kRequestsPath = "/api/v1/agent/requests";
// Store key of the executed command ids (JSON list, oldest first, at most kAckedMax).
inline constexpr std::string_view kAckedKey = "link.acked";
inline constexpr size_t kAckedMax = 512;

extern const common::Error kErrBadChallenge;  // "défi du serveur invalide"
extern const common::Error kErrBadStatus;     // "réponse de statut illisible"

using HTTPFunc =
    std::function<common::Result<Response>(const Request&, const ClientOptions&, std::stop_token)>;

class Link {
 public:
  // baseURL: trailing "/" removed. ob: the queue to drain, or null (one-shot use). clock: the
  // signer's time (the trusted clock in the service), null for the system clock; it must
  // outlive the link. kv: where the signer's last timestamp and the executed command ids are
  // kept across restarts, or null.
  static std::unique_ptr<Link> New(std::string baseURL, std::shared_ptr<outbox::Outbox> ob,
                                   const common::WallClock* clock, const Identity& id,
                                   std::shared_ptr<store::KV> kv = nullptr);

  std::string BaseURL;
  Identity Ident;
  std::unique_ptr<Signer> Sign;
  std::shared_ptr<outbox::Outbox> Outbox;
  HTTPFunc HTTP;                             // every request; link::Do by default
  std::chrono::milliseconds HTTPTimeout{30'000};
  Dialer Dial;                               // the session's WebSocket; DialWS by default
  std::shared_ptr<common::Logger> Logger;
  std::function<void(const policy::Envelope&)> OnPolicy;
  std::function<common::Error(const Command&)> OnCommand;
  std::function<void(common::SysTime)> OnTime;
  std::function<void(bool)> OnAuth;
  std::chrono::milliseconds DrainEvery{60'000};
  int DrainBatch = 200;
  std::chrono::milliseconds BackoffMin{1'000};
  std::chrono::milliseconds BackoffMax{300'000};
  std::chrono::milliseconds PingEvery{30'000};
  std::chrono::milliseconds PongWait{15'000};
  // Injected randomness and waiting, for tests: a fraction in [0, 1); a wait that returns false
  // when the stop token fired first.
  std::function<double()> Random;
  std::function<bool(std::stop_token, std::chrono::milliseconds)> Sleep;

  // Runs sessions until stop; returns the "annulé" error then.
  common::Error Run(std::stop_token stop);
  // One drain pass now on the caller's task: rows sent.
  struct Drained {
    int64_t sent = 0;
    common::Error err;
  };
  Drained DrainNow(std::stop_token stop);
  common::Result<int> Post(std::stop_token stop, std::string_view path, const std::string& body);
  // The envelope when a newer policy was received, nullopt on 204.
  common::Result<std::optional<policy::Envelope>> FetchPolicy(std::stop_token stop, int64_t since);
  common::Result<common::SysTime> FetchTime(std::stop_token stop);
  common::Result<bool> FetchStatus(std::stop_token stop);

  // Wakes the drain task (one pending wake-up at most).
  void Kick();

  // One session: whether it got established, and the error that ended it. Public for tests.
  struct SessionEnd {
    bool established = false;
    common::Error err;
  };
  SessionEnd Session(std::stop_token stop);
  outbox::UploadResult Send(std::stop_token stop, std::string_view kind, const std::vector<std::string>& items,
                            const std::string& batchID);

 private:
  common::Result<Response> signedDo(std::stop_token stop, const std::string& method, std::string_view path,
                                    const std::string& body, size_t maxBody);
  common::Error checkedPost(std::stop_token stop, std::string_view kind, std::string_view path,
                            const std::string& body);
  void noteStatus(int status);
  common::Error handleCommand(WsConn& c, const Command& cmd);
  void loadAcked();
  void drainLoop(std::stop_token stop);
  std::chrono::milliseconds jitter(std::chrono::milliseconds d);

  std::shared_ptr<store::KV> kv_;
  std::set<std::string, std::less<>> acked_;
  std::deque<std::string> ackedList_;
  bool ackedLoaded_ = false;

  std::mutex kickMu_;
  std::condition_variable_any kickCv_;
  bool kick_ = false;
};

}  // namespace velmora::link
