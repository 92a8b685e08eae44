/*
 * Keeps App's picture of the logged-on sessions and enforces the time rules on it. refreshSessions
 * lists the sessions, derives the machine-wide child and the DNS child, and stores it all under
 * a.mu; contextOf, enforceTick and lockChild then work from that stored list, so they see nothing
 * until a refresh has succeeded. Locks go through lockLogged, or for a console order first through
 * the child's interface, with lockIfStillOpen checking the result later by way of runAfter.
 */
#include "cmd/velmora-svc/sessions_enf.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "cmd/velmora-svc/status.h"
#include "cmd/velmora-svc/ui.h"
#include "internal/policy/effective.h"

namespace velmora::svc {

namespace {

// The DNS attribution over the session list.
std::optional<policy::Child> attributeDns(const std::vector<sessions::Info>& list, const policy::Policy& p,
                                          common::SysTime at) {
  std::vector<webusage::Sess> ss;
  ss.reserve(list.size());
  // Usable() decides who counts for DNS, so a locked session can still shape the machine-wide
  // rules without having visits attributed to it.
  for (const auto& s : list) ss.push_back({s.SID, s.Usable()});
  return webusage::Attribute(ss, at, p);
}

std::optional<policy::Child> childOf(const std::string& sid, const policy::Policy& p) {
  if (sid.empty()) return std::nullopt;
  return policy::EffectiveChild({sid}, p);
}

void lockLogged(App& a, uint32_t session) {
  if (auto err = a.sessApi->Lock(session)) {
    a.log->Warn("verrouillage impossible", {{"session", session}, {"erreur", err}});
  }
}

// A listing that fails keeps the last one read. Before any has been read the list is asked
// again at once, so that a listing that cannot be read is never taken for "nobody logged on";
// the model's reads already wait out a lock for a few seconds each.
constexpr int kFirstListingAttempts = 3;
// Failures in a row after which the listing is reported as broken, once.
constexpr int kListingFailuresForError = 3;

// Returns the failed result as it is; keeping the old picture is left to refreshSessions, which
// stops there.
common::Result<std::vector<sessions::Info>> listSessions(App& a) {
  auto list = a.sessApi->List();
  // Three calls in all, this loop adding at most two, and none once a listing has ever succeeded.
  for (int i = 1; !list && !a.sessRead.load() && i < kFirstListingAttempts; ++i) list = a.sessApi->List();
  if (list) {
    a.sessRead.store(true);
    a.sessFailures.store(0);
    // Clearing the flag lets a later breakdown be reported again.
    a.sessErrLogged.store(false);
    return list;
  }
  int failures = a.sessFailures.fetch_add(1) + 1;
  // With nothing ever read, the first failure counts as the third and goes straight to ERROR.
  // Afterwards failures 1 and 2 are WARN, the third is ERROR, and the exchange below silences the
  // rest.
  if (!a.sessRead.load()) failures = std::max(failures, kListingFailuresForError);
  if (failures < kListingFailuresForError) {
    a.log->Warn("sessions", {{"erreur", list.error()}});
  } else if (!a.sessErrLogged.exchange(true)) {
    a.log->Error("sessions illisibles", {{"erreur", list.error()}});
  }
  return list;
}

}  // namespace

void refreshSessions(App& a) {
  if (!a.sessApi || !a.pol) return;
  auto list = listSessions(a);
  if (!list) return;
  const policy::Policy p = a.pol->Current();
  std::optional<policy::Child> eff;
  auto sids = sessions::LoggedSIDs(*list);
  if (!sids.empty()) eff = policy::EffectiveChild(sids, p);
  auto dns = attributeDns(*list, p, policy::RulesNow());
  // A merge carries its base child's alert profile; each member's own is kept for the alerts.
  std::vector<AlertTarget> members;
  if (eff && eff->members.size() > 1) {
    for (const auto& sid : sids) {
      auto c = policy::EffectiveChild({sid}, p);
      if (!c) continue;
      // One child may be logged on under two accounts; it is listed once.
      bool dup = false;
      for (const auto& m : members) dup = dup || m.childId == c->childId;
      if (!dup) members.push_back({c->childId, c->alerts.keywordsProfile});
    }
  }
  // The policy work is done before the mutex is taken, and the fields change under one lock, so a
  // reader never sees the new sessions with the old child.
  std::unique_lock l(a.mu);
  a.sess = std::move(*list);
  a.hasEff = eff.has_value();
  a.eff = eff ? std::move(*eff) : policy::Child{};
  a.effMembers = std::move(members);
  // Read before the next line moves dns away.
  a.dnsTrust = dns && dns->trustMode;
  a.dnsChild = std::move(dns);
  a.publishDnsLocked();
  // The machine-wide child's browser policy is applied here once that component exists.
}

std::optional<SessionContext> contextOf(App& a, uint32_t session) {
  std::string sid;
  {
    // The SID is copied out so that the policy is consulted without holding the mutex.
    std::shared_lock l(a.mu);
    for (const auto& s : a.sess) {
      if (s.ID == session) sid = s.SID;
    }
  }
  if (sid.empty() || !a.pol) return std::nullopt;
  auto c = childOf(sid, a.pol->Current());
  if (!c) return std::nullopt;
  return SessionContext{c->childId, c->apps, c->browsersAllowed};
}

std::string currentChild(App& a) {
  return a.currentChildId();
}

std::optional<policy::Child> childOfSID(App& a, const std::string& sid) {
  if (!a.pol) return std::nullopt;
  return childOf(sid, a.pol->Current());
}

void enforceTick(App& a) {
  if (!a.enf) return;
  EnfDeps deps;
  deps.uiAlive = [&a](uint32_t session) { return uiAlive(a, session); };
  enforceTick(a, *a.enf, deps);
}

void enforceTick(App& a, enforce::Enforcer& enf, const EnfDeps& deps) {
  if (!a.pol || !a.keeper || !a.sessApi) return;
  std::vector<sessions::Info> list;
  {
    // Works on a copy: the loop below takes the same mutex exclusively, which would deadlock if
    // this shared lock were still held, and the system calls stay outside it.
    std::shared_lock l(a.mu);
    list = a.sess;
  }
  const policy::Policy p = a.pol->Current();
  const LocalTime now = a.localNow();

  std::vector<enforce::Session> ss;
  enforce::Infos infos;
  bool changed = false;
  for (const auto& s : list) {
    auto c = childOf(s.SID, p);
    if (!c) {
      // A session without a child is still passed on, by its id alone.
      ss.push_back({s.ID});
      continue;
    }
    // The status is computed once per child and step, however many sessions the child has.
    if (!infos.contains(c->childId)) {
      auto st = a.keeper->Status(*c);
      infos[c->childId] = {st.allowed, st.reason, alerts::AfterBedtime(now.loc, now.t, *c)};
      std::unique_lock l(a.mu);
      // The first sight of a child records its state without counting as a change; later, a flip
      // from allowed to refused or back does.
      auto [it, fresh] = a.lastAllow.try_emplace(c->childId, st.allowed);
      if (!fresh && it->second != st.allowed) changed = true;
      it->second = st.allowed;
    }
    ss.push_back({s.ID, c->childId, s.Connected, s.Locked, deps.uiAlive && deps.uiAlive(s.ID)});
  }
  // One push after the loop, with the mutex released, covers all the children that changed.
  if (changed) pushStatus(a);

  for (const auto& act : enf.Step(ss, infos)) {
    if (act.Kind == enforce::Lock) {
      a.log->Info("temps écoulé : verrouillage par le service", {{"session", act.Session}});
      lockLogged(a, act.Session);
      continue;
    }
    a.log->Warn("coucher : session verrouillée depuis 10 min, fermeture", {{"session", act.Session}});
    // The event is emitted before the logoff is tried, so it is recorded even when the logoff
    // fails.
    a.Emit("session_logoff", a.currentChildId(),
           common::OJson{{"session", act.Session}, {"reason", "bedtime"}});
    if (auto err = a.sessApi->Logoff(act.Session)) {
      a.log->Warn("fermeture de session impossible", {{"session", act.Session}, {"erreur", err}});
    }
  }
}

void lockChild(App& a, std::string_view childId, const EnfDeps& deps) {
  if (!a.pol || !a.sessApi) return;
  std::vector<sessions::Info> list;
  {
    std::shared_lock l(a.mu);
    list = a.sess;
  }
  const policy::Policy p = a.pol->Current();
  for (const auto& s : list) {
    // Nobody is at a disconnected session and a locked one already obeys the order.
    if (!s.Connected || s.Locked) continue;
    auto c = childOf(s.SID, p);
    if (!c || (!childId.empty() && c->childId != childId)) continue;
    bool handed = false;
    if (a.ipcSrv && deps.uiAlive && deps.uiAlive(s.ID)) {
      const std::string sid = s.SID;
      // The order counts as handed over if at least one client of this account received it;
      // otherwise the service locks at once.
      handed = a.ipcSrv->Push([&sid](const std::string& client) { return client == sid; }, ipc::Lock{}) > 0;
    }
    if (handed) {
      const uint32_t id = s.ID;
      // The session is captured by id, since the list it came from is gone when the check runs.
      auto check = [&a, id] { lockIfStillOpen(a, id); };
      if (deps.after) {
        deps.after(kLockOrderCheck, std::move(check));
      } else {
        runAfter(a, kLockOrderCheck, std::move(check));
      }
      continue;
    }
    a.log->Info("ordre de verrouillage : aucune interface officielle connectée, verrouillage par le service",
                {{"session", s.ID}});
    lockLogged(a, s.ID);
  }
}

void lockIfStillOpen(App& a, uint32_t session) {
  // The stored list may predate the interface's lock, so it is read again first. If that fails,
  // the decision rests on the previous list.
  refreshSessions(a);
  bool open = false;
  {
    std::shared_lock l(a.mu);
    for (const auto& s : a.sess) {
      if (s.ID == session && s.Connected && !s.Locked) open = true;
    }
  }
  if (!open || !a.sessApi) return;
  a.log->Warn("ordre de verrouillage sans effet après 60 s : verrouillage par le service",
              {{"session", session}});
  lockLogged(a, session);
}

void runAfter(App& a, std::chrono::seconds delay, std::function<void()> fn) {
  // Only the published object can be reached safely from a task that outlives this call.
  std::shared_ptr<App> pub = publishedApp();
  // For any other App the task is dropped without a word, and fn never runs.
  if (pub.get() != &a) return;
  // A weak pointer, so that a waiting task does not keep the application alive.
  std::weak_ptr<App> weak = pub;
  std::stop_token stop = a.ctx;
  std::thread([weak, stop, delay, fn = std::move(fn)] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    // The predicate is always false, so the wait ends at the delay or at a stop request, returning
    // false both times; stop_requested() tells them apart.
    if (cv.wait_for(l, stop, delay, [] { return false; }) || stop.stop_requested()) return;
    // Holding this pointer keeps App alive while fn runs, as fn may hold a plain reference to it.
    auto app = weak.lock();
    if (!app) return;
    fn();
  }).detach();
}

}  // namespace velmora::svc
