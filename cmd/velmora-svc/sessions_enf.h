#pragma once
// The service's picture of the interactive sessions and the enforcement of the time rules on
// them: which child each session belongs to, the 5-second enforcement step, and the console's
// lock order.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/velmora-svc/app.h"
#include "internal/enforce/enforcer.h"
#include "internal/policy/policy.h"

namespace velmora::svc {

// What the process watcher needs to know about a session.
struct SessionContext {
  std::string ChildID;
  std::vector<policy::AppRule> Rules;
  std::optional<std::vector<std::string>> Browsers;  // none: no browser rule
};

// What enforcement takes from the parts wired beside it.
struct EnfDeps {
  // The official interface of the session is connected to the pipe. Null: none ever is.
  std::function<bool(uint32_t)> uiAlive;
  // Runs fn once after delay, away from the caller. Null: runAfter below.
  std::function<void(std::chrono::seconds, std::function<void()>)> after;
};

// Re-reads the session list and recomputes the machine-wide child and the DNS attribution.
// A failed listing keeps the previous picture.
void refreshSessions(App& a);
// Found when the session is known, has a SID and a child's rules apply to it.
std::optional<SessionContext> contextOf(App& a, uint32_t session);
// The machine-wide effective child's id, empty when none.
std::string currentChild(App& a);
// The effective child of one account; none for an unfiltered account.
std::optional<policy::Child> childOfSID(App& a, const std::string& sid);

// The enforcement step of the run loop. enf lives as long as the run.
void enforceTick(App& a, enforce::Enforcer& enf, const EnfDeps& deps);
// The same with the run's enforcer and the pipe server's view of the interfaces.
void enforceTick(App& a);
// The console's lock order; an empty child id means every child.
void lockChild(App& a, std::string_view childId, const EnfDeps& deps);
// The check made 60 seconds after a lock order was handed to an interface.
void lockIfStillOpen(App& a, uint32_t session);

// Calls fn after delay on a task of its own, unless the run ends first or the application
// object is gone by then.
void runAfter(App& a, std::chrono::seconds delay, std::function<void()> fn);

// Delay before the service checks that an interface obeyed a lock order.
inline constexpr std::chrono::seconds kLockOrderCheck{60};

}  // namespace velmora::svc
