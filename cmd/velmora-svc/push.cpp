/*
 * Hands a message to the work queue, whose job offers it to the pipe server with a filter on each
 * client's SID.
 */
#include "cmd/velmora-svc/push.h"

#include <utility>

#include "internal/policy/effective.h"

namespace velmora::svc {

void pushToChild(App& a, bool enabled, ipc::Message m, const policy::Child& target) {
  if (!enabled || !a.ipcSrv || !a.pol) return;
  // Policy, message and id are held by value, since the job may run after the caller's arguments
  // are gone.
  a.Enqueue([&a, p = a.pol->Current(), m = std::move(m), id = target.childId, merged = !target.members.empty()] {
    if (!a.ipcSrv) return;
    a.ipcSrv->Push(
        [&](const std::string& sid) {
          if (sid.empty()) return false;
          auto c = policy::EffectiveChild({sid}, p);
          return c && (merged || c->childId == id);
        },
        m);
  });
}

void pushToChildID(App& a, const std::string& childId, ipc::Message m) {
  if (!a.pol) return;
  auto p = a.pol->Current();
  for (const auto& c : p.children) {
    if (c.childId == childId) return pushToChild(a, true, std::move(m), c);
  }
}

}  // namespace velmora::svc
