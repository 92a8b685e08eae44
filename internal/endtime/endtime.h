#pragma once
// The end-of-time machine of the child's interface: warns at 10, 5 and 1 minutes, shows a
// countdown before the session is locked, and a shorter one when the child unlocks the session
// while still not allowed. Pure: it is fed the service's status, clock ticks, unlocks and lock
// orders and answers with actions that the tray process carries out. Used on the tray's
// thread only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/common/clock.h"

namespace velmora::endtime {

using common::SysTime;

// Milliseconds from a to b. Times come from the service's messages and may lie centuries
// apart: subtracting them in nanoseconds would overflow, in milliseconds it cannot.
int64_t MillisBetween(SysTime a, SysTime b);

struct Input {
  bool Allowed = false;
  std::string Reason;
  int RemainingMin = 0;  // negative: no limit
  std::optional<SysTime> NextChange;
  bool Joker = false;  // the status's joker, for the reason "quota" only

  // Minutes left before the child must stop at now; a started minute counts as a whole one.
  // Negative: no limit.
  int UntilEnd(SysTime now) const;
};

enum Kind { kWarn = 0, kShow = 1, kHide = 2, kLock = 3 };

struct Action {
  int Kind = kWarn;
  int Minutes = 0;      // warning: 10, 5 or 1
  std::string Variant;  // show: "end", "lockcmd" or "relock"
  SysTime Until{};      // show: end of the countdown
  std::string Reason;   // show
  bool Joker = false;   // show

  friend bool operator==(const Action&, const Action&) = default;
};

using Actions = std::vector<Action>;

enum Phase { kIdle = 0, kEnding = 1, kLocked = 2, kRelocking = 3 };

inline constexpr std::chrono::seconds kEndSecs{120};
inline constexpr std::chrono::seconds kLockCmdSecs{60};
inline constexpr std::chrono::seconds kRelockSecs{30};

class Machine {
 public:
  Actions OnStatus(SysTime now, const Input& in);
  Actions OnTick(SysTime now);
  Actions OnSessionUnlocked(SysTime now);
  Actions OnLockCommand(SysTime now);
  // Windows reported the session locked: a running countdown has done its work. True when
  // the overlay is to be hidden.
  bool OnSessionLocked();

  int phase() const { return phase_; }
  std::optional<SysTime> deadline() const { return deadline_; }
  // The variant of the countdown running (phases 1 and 3), for the keeper that restarts a
  // killed overlay.
  const std::string& variant() const { return variant_; }
  const Input& input() const { return in_; }
  bool known() const { return known_; }
  bool idle() const { return phase_ == kIdle; }

 private:
  Action show(SysTime now, const std::string& variant, std::chrono::seconds len);
  std::optional<Action> warn(SysTime now);
  void toIdle();

  int phase_ = kIdle;
  std::optional<SysTime> deadline_;
  Input in_;
  bool known_ = false;
  bool seenAllow_ = false;
  std::set<int> warned_;
  std::string variant_;
};

}  // namespace velmora::endtime
