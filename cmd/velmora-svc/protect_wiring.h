#pragma once
// The lock-down parts of the protections: firewall rules, adapter enforcement, and giving both
// back when the local resolver cannot run.
#include "cmd/velmora-svc/app.h"
#include "cmd/velmora-svc/protect.h"

namespace velmora::svc {

// Fills the firewall and adapter seams of `cfg` for the service `a`.
void wireLockdown(App& a, ProtectConfig& cfg);

}  // namespace velmora::svc
