#pragma once
// The status message of a child's interface: computed for one effective child, and pushed to
// every connected interface after each change that affects time.
#include <functional>
#include <optional>
#include <string>

#include "cmd/velmora-svc/app.h"
#include "internal/ipc/messages.h"
#include "internal/policy/policy.h"

namespace velmora::svc {

ipc::Status statusFor(App& a, const policy::Child& c);

// One push pass's message for a client of account sid under the policy p: none for an
// account no child's rules apply to. Each child's status is computed once per composer, so
// every client of a child gets the same message.
std::function<std::optional<ipc::Message>(const std::string&)> statusComposer(App& a, policy::Policy p);

// Queues one push pass when the pipe server runs.
void pushStatus(App& a);

}  // namespace velmora::svc
