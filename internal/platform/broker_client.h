#pragma once
// The client side of the model's broker. The model's state files are root's alone; a process
// of any other account reaches the model through the broker (`velmora-machine serve`, a root
// process listening on $VELMORA_ROOT/run/model.sock), which identifies it by its uid and
// applies Windows' default access rules on its behalf, as the Windows kernel and system
// services do. Each facility of internal/platform asks Remote() first and, when true, makes its
// call through Call(); packages above never know which way a call went.
#include <filesystem>
#include <string_view>

#include "internal/common/json.h"
#include "internal/common/result.h"

namespace velmora::platform::broker {

// Every account but root goes through the broker. The broker's own request threads always go
// direct (they are the model).
bool Remote();

// $VELMORA_ROOT/run/model.sock.
std::filesystem::path SocketPath();

// The broker is not running (or its socket is not root's).
extern const common::Error kErrBrokerDown;

// One request and its reply; the reply's error is the model's own error value.
common::Result<common::Json> Call(std::string_view op, const common::Json& args);

namespace testing {
// Makes root's calls go through the broker too (tests and benchmarks of the broker itself).
void ForceRemote(bool on);
}  // namespace testing

namespace detail {
// Marks the calling thread as one of the broker's own: its calls go direct.
void ServeDirect();
}  // namespace detail

}  // namespace velmora::platform::broker
