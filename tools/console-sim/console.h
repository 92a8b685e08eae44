#pragma once
// The development console: the console side of the agent's API as far as the agent uses it.
// All state lives in one folder so that the `code` command and a running server share it:
//   server.key          the console's Ed25519 seed (base64), made on first use, mode 0600
//   codes/<CODE>        one-time enrollment codes not yet used
//   used/<CODE>         codes already used (answered 410 when offered again)
//   devices/<ID>.json   enrolled devices: public key, last timestamp, what enrollment sent
//   policy.json         the policy the operator writes; signed on the fly for each device
//   enroll.force        a status number: enrollment answers it instead of working (tests)
//   uploads.jsonl       every upload received, one JSON line each (a repeated batch id once)
//   batches/<ID>        batch ids already stored
//   commands/<DEV>/     commands not yet acknowledged, one file each (sent in every session)
//   acks.jsonl          acknowledgements received; ws.jsonl: the sessions' steps
//   push/<DEV>/         messages queued for the device's session (policy, time, close)
//   ws.mode             how new sessions behave (normal, no-challenge, empty-nonce, silent, refuse)
//   answer/<WHAT>       a forced answer for events|usage|requests|policy|time|status: a status
//                       number, or "hang" (an upload is stored and never answered)
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/json.h"
#include "internal/common/result.h"
#include "tools/console-sim/http_server.h"

namespace velmora::consolesim {

struct AccountRecord {
  std::string sid;
  std::string displayName;
  bool isAdmin = false;
};

struct DeviceRecord {
  std::string id;
  std::string publicKey;  // raw 32 bytes
  int64_t lastTs = 0;
  bool revoked = false;
  std::string deviceName;
  std::string osVersion;
  std::string agentVersion;
  std::vector<AccountRecord> accounts;
};

using Printer = std::function<void(const std::string&)>;

class Console {
 public:
  // Opens (and creates when needed) the state folder and its server key.
  static common::Result<std::unique_ptr<Console>> Open(std::filesystem::path dir, Printer print = nullptr,
                                                       const common::WallClock& clock = common::SystemWall());

  HttpResponse Handle(const HttpRequest& req);
  // The session on "<base>/api/v1/agent/ws"; null for any other path.
  std::shared_ptr<WsCallbacks> OpenWS(const HttpRequest& req);
  // The session's behaviour for new connections: normal, no-challenge, empty-nonce, silent
  // (nothing sent) or refuse (4401 after a good authentication).
  common::Error SetWsMode(const std::string& mode);
  // Queues a message for the device's session: "policy" (the current policy, signed), "time"
  // (arg: RFC 3339, empty for now) or "close" (arg: the close code, empty for 1000).
  common::Error Push(const std::string& deviceID, const std::string& what, const std::string& arg);
  // Queues a command for the device; the id is made when empty. Returns the id.
  common::Result<std::string> QueueCommand(const std::string& deviceID, const std::string& name,
                                           const std::string& childID, const std::string& argsJSON,
                                           std::string id);

  // A new one-time code, stored in the folder.
  common::Result<std::string> NewCode();
  // The forced answer for an endpoint ("events", "usage", ...): a status, "hang" or "normal".
  common::Error ForceAnswer(const std::string& what, const std::string& how);
  // Every deviation from the agent's wire format is answered 400 and printed "écart : ...".
  void SetStrict(bool on) { strict_ = on; }
  // Enrollment answers this status instead of working; 0 turns the switch off.
  common::Error ForceEnrollStatus(int status);
  common::Error SetRevoked(const std::string& deviceID, bool revoked);
  common::Result<DeviceRecord> Device(const std::string& deviceID);
  std::vector<std::string> DeviceIDs();
  const std::string& ServerPublicKey() const { return serverPub_; }

  struct Private;
  Console(std::filesystem::path dir, std::string seed, std::string pub, Printer print,
          const common::WallClock& clock);  // use Open
  ~Console();

 private:
  HttpResponse enroll(const HttpRequest& req);
  std::string forced(std::string_view what);
  std::string wsMode();
  HttpResponse signedCall(const HttpRequest& req, std::string_view apiPath, std::string_view query);
  common::Result<std::string> envelopeFor(const std::string& deviceID, int64_t* version);
  common::Error saveDevice(const DeviceRecord& d);
  void say(const std::string& line);
  void record(const char* file, const common::Json& line);

  std::filesystem::path dir_;
  std::string seed_;
  std::string serverPub_;
  Printer print_;
  const common::WallClock& clock_;
  std::mutex mu_;
  bool strict_ = false;
};

// Codes and device ids become file names: only these characters are ever accepted.
bool ValidToken(std::string_view s);

}  // namespace velmora::consolesim
