#pragma once
// Messages for one child's interfaces: a parent's answer, a counter-offer, an announcement, a
// blocked site. Several pushes go out from the link's and the DNS filter's threads, so the
// sending itself runs on the work queue and never blocks them.
#include <string>

#include "cmd/velmora-svc/app.h"
#include "internal/ipc/messages.h"
#include "internal/policy/policy.h"

namespace velmora::svc {

// Sends m to every connected interface whose account has an effective child under the policy
// in force now (captured, so a later policy does not change who receives it) and that child is
// target, or to every such interface when target is a merged child (several children logged
// on share one record). Nothing happens when enabled is false or the pipe server is down.
void pushToChild(App& a, bool enabled, ipc::Message m, const policy::Child& target);

// The same for the child of that id in the policy in force; nothing for an unknown id.
void pushToChildID(App& a, const std::string& childId, ipc::Message m);

}  // namespace velmora::svc
