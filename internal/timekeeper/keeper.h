#pragma once
// Counts each child's screen time per local day and decides whether screen time is allowed now.
// Day records are persisted after every change, so a restart loses at most the minute in
// progress. "Now" is the trusted clock read in the policy's time zone.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/policy/effective_zone.h"
#include "internal/policy/policy.h"
#include "internal/timekeeper/clock_iface.h"
#include "internal/timekeeper/kv.h"
#include "internal/timekeeper/record.h"

namespace velmora::timekeeper {

inline constexpr const char* kReasonPaused = "paused";
inline constexpr const char* kReasonSchedule = "schedule";
inline constexpr const char* kReasonOK = "ok";
inline constexpr const char* kReasonQuota = "quota";

struct DayStatus {
  bool allowed = false;
  std::string reason;                         // "paused", "schedule", "ok" or "quota"
  int64_t remainingMin = 0;                   // -1: no daily limit
  std::optional<common::SysTime> nextChange;  // next opening or closing of the allowed hours
  std::vector<int> warnSteps{10, 5, 1};
  int warn = 0;  // the step reached this minute, or 0
  int64_t usedMin = 0;
  int64_t bankMin = 0;
  bool joker = false;  // the joker can still be used today
};

class Keeper {
 public:
  // Both must outlive the keeper. The location starts as Europe/Paris.
  Keeper(const Clock& clock, KV& kv);
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Takes the policy's zone (when it loads) and each child's rules for today.
  void SetPolicy(const policy::Policy& p);
  // The once-a-minute call: saves the trusted time, then counts a minute when `counted`
  // (as free time when `free`).
  void Tick(std::string_view childId, bool counted, bool free);
  // For an effective child.
  DayStatus Status(const policy::Child& child);
  // Extra minutes for today (1 to 1440); refused for another day (when given) or a ref
  // already granted today. An empty day means today.
  bool AddMinutes(std::string_view childId, std::string_view ref, int64_t minutes, std::string_view day);
  void AddOffline(std::string_view childId, int64_t minutes);
  // Minutes actually taken from the bank.
  int64_t UseBank(std::string_view childId, int64_t minutes);
  bool UseJoker(std::string_view childId);
  // The console's view of the family's shared time. The bank can be lowered, never raised.
  bool ApplyShared(std::string_view childId, std::string_view day, int64_t elsewhere, bool jokerUsed,
                   std::optional<int64_t> bank);
  int64_t Bank(std::string_view childId);
  // The last storage error, empty when none.
  common::Error Err() const;
  // The zone days and windows are read in.
  std::string Location() const;

 private:
  common::SysTime now() const { return clock_.ServerNow(); }
  std::string today() const;
  state& loadLocked(std::string_view childId);
  state& rolledLocked(std::string_view childId);
  void rollLocked(std::string_view childId, state& s, const std::string& today);
  void saveLocked(std::string_view childId, const state& s);
  std::optional<int64_t> allowanceLocked(const state& s, common::SysTime now) const;
  std::optional<int> quotaOn(const Cfg& cfg, date::local_days d) const;

  const Clock& clock_;
  KV& kv_;
  mutable std::mutex mu_;
  policy::Zone loc_;
  std::map<std::string, state, std::less<>> table_;
  common::Error err_;
};

}  // namespace velmora::timekeeper
