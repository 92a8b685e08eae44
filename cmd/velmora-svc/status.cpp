#include "cmd/velmora-svc/status.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "internal/comfort/night.h"
#include "internal/common/rfc3339.h"
#include "internal/policy/effective.h"

namespace velmora::svc {

namespace {

// Whole seconds, so the interface never sees a fraction.
std::string utcText(common::SysTime t) {
  return common::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t));
}

// Whether the child already declared the mission for the current period.
bool missionSent(App& a, const std::string& childId, const std::string& missionId, common::SysTime now) {
  return a.book && a.book->MissionSent(childId, missionId, now);
}

}  // namespace

ipc::Status statusFor(App& a, const policy::Child& c) {
  ipc::Status s;
  const LocalTime now = a.localNow();
  if (a.keeper) {
    const auto day = a.keeper->Status(c);
    s.allowed = day.allowed;
    s.reason = day.reason;
    s.remainingMin = day.remainingMin;
    s.usedMin = day.usedMin;
    s.bankMin = day.bankMin;
    s.joker = day.joker;
    s.warn = day.warn;
    if (day.nextChange) s.nextChange = utcText(*day.nextChange);
  }
  s.childId = c.childId;
  s.child = c.name;
  s.jokerMin = c.time.jokerMin;
  {
    std::shared_lock l(a.mu);
    auto it = a.homework.find(c.childId);
    s.homework = it != a.homework.end() && it->second;
  }
  s.now = utcText(now.t);
  if (auto n = comfort::NightFor(now.t, now.loc, c)) {
    s.bedtime = utcText(n->bedtime);
    if (n->grayFrom) {
      s.grayFrom = utcText(*n->grayFrom);
      s.grayTo = utcText(n->wake);
    }
  }
  s.eyeEveryMin = c.time.EyeEveryMin();
  s.eyeMin = c.time.EyeMin();
  s.trustMode = c.trustMode;
  for (const auto& m : c.missions) {
    s.missions.push_back({m.id, m.title, m.minutes, m.recurrence, missionSent(a, c.childId, m.id, now.t)});
  }
  return s;
}

std::function<std::optional<ipc::Message>(const std::string&)> statusComposer(App& a, policy::Policy p) {
  auto table = std::make_shared<std::map<std::string, ipc::Status, std::less<>>>();
  return [&a, p = std::move(p), table](const std::string& sid) -> std::optional<ipc::Message> {
    if (sid.empty()) return std::nullopt;
    auto c = policy::EffectiveChild({sid}, p);
    if (!c) return std::nullopt;
    auto it = table->find(c->childId);
    if (it == table->end()) it = table->emplace(c->childId, statusFor(a, *c)).first;
    return ipc::Message{it->second};
  };
}

void pushStatus(App& a) {
  if (!a.ipcSrv || !a.pol) return;
  a.Enqueue([&a, compose = statusComposer(a, a.pol->Current())] {
    if (a.ipcSrv) a.ipcSrv->PushEach(compose);
  });
}

}  // namespace velmora::svc
