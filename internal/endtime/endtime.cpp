#include "internal/endtime/endtime.h"

namespace velmora::endtime {

int64_t MillisBetween(SysTime a, SysTime b) {
  using std::chrono::floor;
  using std::chrono::milliseconds;
  return floor<milliseconds>(b.time_since_epoch()).count() - floor<milliseconds>(a.time_since_epoch()).count();
}

int Input::UntilEnd(SysTime now) const {
  if (!NextChange) return RemainingMin;
  double d = double(MillisBetween(now, *NextChange)) / 60000.0;
  // A change already past leaves no time at all; read as a negative count it would mean "no
  // limit" to every caller.
  int m = d <= 0 ? 0 : d >= 1e9 ? 1000000000 : int(d + 0.999);
  if (RemainingMin < 0 || m < RemainingMin) return m;
  return RemainingMin;
}

Action Machine::show(SysTime now, const std::string& variant, std::chrono::seconds len) {
  deadline_ = now + len;
  variant_ = variant;
  return Action{.Kind = kShow, .Variant = variant, .Until = *deadline_, .Reason = in_.Reason, .Joker = in_.Joker};
}

void Machine::toIdle() {
  phase_ = kIdle;
  deadline_.reset();
  variant_.clear();
}

std::optional<Action> Machine::warn(SysTime now) {
  int m = in_.UntilEnd(now);
  if (m < 0 || m > 10) {
    warned_.clear();
    return std::nullopt;
  }
  if (m == 0) return std::nullopt;
  int threshold = m >= 6 ? 10 : m >= 2 ? 5 : 1;
  if (!warned_.insert(threshold).second) return std::nullopt;
  return Action{.Kind = kWarn, .Minutes = threshold};
}

Actions Machine::OnStatus(SysTime now, const Input& in) {
  in_ = in;
  known_ = true;
  Actions out;
  if (in.Allowed) {
    seenAllow_ = true;
    // A parent's lock order comes while the child is allowed, so the statuses that follow
    // are allowed too: the order's countdown runs on through them to its lock.
    if (phase_ == kEnding && variant_ == "lockcmd") return out;
    if (phase_ == kEnding || phase_ == kRelocking) out.push_back(Action{.Kind = kHide});
    if (phase_ != kIdle) toIdle();
    if (auto w = warn(now)) out.push_back(*w);
    return out;
  }
  if (phase_ != kIdle) return out;
  if (seenAllow_) {
    phase_ = kEnding;
    out.push_back(show(now, "end", kEndSecs));
  } else {
    phase_ = kRelocking;
    out.push_back(show(now, "relock", kRelockSecs));
  }
  warned_.clear();
  return out;
}

Actions Machine::OnTick(SysTime now) {
  if ((phase_ == kEnding || phase_ == kRelocking) && deadline_ && now >= *deadline_) {
    phase_ = kLocked;
    deadline_.reset();
    variant_.clear();
    return {Action{.Kind = kHide}, Action{.Kind = kLock}};
  }
  return {};
}

Actions Machine::OnSessionUnlocked(SysTime now) {
  if (!known_) return {};
  if (in_.Allowed) {
    // An unlock does not cut a parent's pause short.
    if (phase_ == kEnding && variant_ == "lockcmd") return {};
    toIdle();
    return {};
  }
  if (phase_ == kLocked || phase_ == kIdle) {
    phase_ = kRelocking;
    return {show(now, "relock", kRelockSecs)};
  }
  return {};
}

Actions Machine::OnLockCommand(SysTime now) {
  if (phase_ != kIdle || !known_ || !in_.Allowed) return {};
  phase_ = kEnding;
  return {show(now, "lockcmd", kLockCmdSecs)};
}

bool Machine::OnSessionLocked() {
  if (phase_ != kEnding && phase_ != kRelocking) return false;
  phase_ = kLocked;
  deadline_.reset();
  variant_.clear();
  return true;
}

}  // namespace velmora::endtime
