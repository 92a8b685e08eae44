#pragma once
// The service's backstop on the child's sessions: the child's interface normally locks the
// session itself at the end of its countdown; the enforcer locks it from the service when the
// interface is absent or too slow, locks it again while the child keeps unlocking it, and logs
// off a session left locked at night. Pure decisions: the caller carries out the actions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/clock.h"

namespace velmora::enforce {

// Graces before the service locks an unlocked session of a child out of time.
inline constexpr std::chrono::seconds kGraceNoUI{0};
inline constexpr std::chrono::seconds kGraceUI{50};
// Time ran out while the interface runs its end-of-time sequence.
inline constexpr std::chrono::seconds kGraceRanOut{140};
// Smallest gap between two locks of one session.
inline constexpr std::chrono::seconds kRelock{10};
// A session locked that long at night or outside the allowed hours is logged off.
inline constexpr std::chrono::seconds kNightLogoff{600};

struct Session {
  uint32_t ID = 0;
  std::string Child;  // empty: the session has no child
  bool Connected = false;
  bool Locked = false;
  bool HasUI = false;  // the official interface of the session is connected to the pipe
};

// One per child, from the time keeper's status.
struct Info {
  bool Allowed = false;
  std::string Reason;  // "paused", "schedule", "ok" or "quota"
  bool AfterBedtime = false;
};

enum ActionKind : int { Lock = 0, Logoff = 1 };

struct Action {
  ActionKind Kind = Lock;
  uint32_t Session = 0;
  friend bool operator==(const Action&, const Action&) = default;
};

using Infos = std::map<std::string, Info, std::less<>>;

class Enforcer {
 public:
  // Durations are measured on mono, so moving the PC's clock neither shortens nor extends
  // them. mono must outlive the enforcer.
  explicit Enforcer(const common::MonoClock& mono) : mono_(mono) {}

  // One enforcement step over the sessions (in list order) and the infos of their children;
  // the actions in the order they were decided.
  std::vector<Action> Step(const std::vector<Session>& sessions, const Infos& infos);

 private:
  struct sess {
    std::optional<common::MonoTime> since;  // start of the current not-allowed, unlocked stretch
    common::MonoTime::duration grace{};
    std::optional<common::MonoTime> lastLock;
    std::optional<common::MonoTime> lockedFrom;  // seen locked while night log-off applies
  };

  const common::MonoClock& mono_;
  std::map<uint32_t, sess> sess_;
  std::map<std::string, bool, std::less<>> prevAllowed_;
};

}  // namespace velmora::enforce
