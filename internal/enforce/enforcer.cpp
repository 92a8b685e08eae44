/*
 * Walks the sessions once per step and turns their children's allowances into lock and log-off
 * actions. Each session's timers live in a record kept between steps, and dropping the record
 * forgets them. A per-child memory of the last allowance picks the grace when a not-allowed
 * stretch begins.
 */
#include "internal/enforce/enforcer.h"

#include <set>

namespace velmora::enforce {

std::vector<Action> Enforcer::Step(const std::vector<Session>& sessions, const Infos& infos) {
  const common::MonoTime now = mono_.Now();
  std::vector<Action> out;
  std::set<uint32_t> seen;
  std::set<std::string, std::less<>> allowedNow;

  for (const auto& s : sessions) {
    if (s.Child.empty()) continue;
    seen.insert(s.ID);
    auto info = infos.find(s.Child);
    if (info == infos.end() || info->second.Allowed) {
      sess_.erase(s.ID);
      allowedNow.insert(s.Child);
      continue;
    }
    sess& r = sess_[s.ID];
    if (!s.Connected || s.Locked) {
      // A new grace starts when the session is active and unlocked again.
      r.since.reset();
      if (s.Locked && (info->second.Reason == "schedule" || info->second.AfterBedtime)) {
        if (!r.lockedFrom) r.lockedFrom = now;
        if (now - *r.lockedFrom >= kNightLogoff) {
          // The count restarts at the next step that finds the session locked: after a log-off at
          // 600 s and a step at 605 s, the next comes at 1205 s.
          r.lockedFrom.reset();
          out.push_back({Logoff, s.ID});
        }
      } else {
        r.lockedFrom.reset();
      }
      continue;
    }
    r.lockedFrom.reset();
    if (!r.since) {
      r.since = now;
      if (!s.HasUI) {
        r.grace = kGraceNoUI;
      } else {
        // Allowed at the previous step: time has just run out and the interface's
        // end-of-time sequence is still running.
        auto prev = prevAllowed_.find(s.Child);
        r.grace = prev != prevAllowed_.end() && prev->second ? kGraceRanOut : kGraceUI;
      }
    }
    if (now >= *r.since + r.grace && (!r.lastLock || now - *r.lastLock >= kRelock)) {
      r.lastLock = now;
      out.push_back({Lock, s.ID});
    }
  }

  std::erase_if(sess_, [&](const auto& kv) { return !seen.contains(kv.first); });
  // Updated after the loop, so two sessions of one child both see the previous step's value.
  for (const auto& c : allowedNow) prevAllowed_[c] = true;
  for (const auto& [child, info] : infos) {
    if (!info.Allowed && !allowedNow.contains(child)) prevAllowed_[child] = false;
  }
  return out;
}

}  // namespace velmora::enforce
