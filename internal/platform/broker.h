#pragma once
// The model's broker: a root process (`velmora-machine serve`) that serves the model to the
// processes of every other account, the stand-in for what the Windows kernel and system
// services do on a caller's behalf. It listens on $VELMORA_ROOT/run/model.sock (mode 0666 in a
// root-owned folder), identifies each connection by SO_PEERCRED (uid -> account; a uid the
// model does not know is refused), and runs each request through the access rule of its
// operation (broker_ops.cpp) before doing it with root's direct access.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/common/json.h"
#include "internal/common/result.h"
#include "internal/platform/accounts.h"

namespace velmora::platform::broker {

// The account behind a connection, read at its first request and kept for its life (as a
// Windows token keeps the groups of its logon).
struct Caller {
  uint32_t uid = 0;
  pid_t pid = 0;
  Account account;
  bool System() const { return uid == 0; }
  bool Admin() const { return uid == 0 || account.admin; }
};

// One request, checked and done: the operation's rule first, then its work. Unknown
// operations and refused rules answer an error; nothing is done.
common::Result<common::Json> Dispatch(const Caller& caller, std::string_view op, const common::Json& args);

class Server {
 public:
  // Binds the socket; root only. A second broker on the same root is refused.
  static common::Result<std::unique_ptr<Server>> Listen();
  virtual ~Server() = default;
  // Accepts and serves, one thread per connection, until Stop.
  virtual common::Error Serve() = 0;
  // Ends Serve: closes the socket and every connection, waits for their threads. Callable
  // from any thread.
  virtual void Stop() = 0;
};

}  // namespace velmora::platform::broker
