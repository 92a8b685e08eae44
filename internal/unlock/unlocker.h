#pragma once
// The parent-code checker. A parent next to the PC, even offline, gives more time ("unlock")
// or authorises a removal ("uninstall") with the six-digit code of the moment. The checker
// makes each code good for one use (a high-water mark of accepted steps, shared by both
// purposes) and slows guessing with lock-outs that grow with each one earned.
//
// Lock-outs are measured on the trusted clock's anchored time, which the PC's clock cannot
// move: a child who sets the clock a day ahead and restarts the service finds the lock-out
// still there. The anchored time does not advance while the PC is off before the console has
// given the time again, so a lock-out then waits longer rather than shorter. A monotonic
// deadline beside it holds the lock-out within the run whatever happens to the anchor.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/store/kv.h"
#include "internal/timekeeper/clock_iface.h"

namespace velmora::unlock {

extern const common::Error kErrWrongCode;     // "code incorrect"
extern const common::Error kErrCodeUsed;      // "code déjà utilisé"
extern const common::Error kErrTooManyTries;  // "trop d'essais, réessayez dans quelques minutes"

inline constexpr std::string_view kPurposeUnlock = "unlock";
inline constexpr std::string_view kPurposeUninstall = "uninstall";
// Store keys: the highest accepted step, and each purpose's failure record.
inline constexpr std::string_view kHighKey = "unlock.high";
inline constexpr std::string_view kFailPrefix = "unlock.fail.";
// Minutes a redeemed code gives.
inline constexpr int64_t kRedeemMinutes = 30;
// Wrong codes further apart than this start a new burst.
inline constexpr int64_t kBurstGapSeconds = 300;
inline constexpr int64_t kMaxLockoutSeconds = 86400;

// A purpose's wrong-code record, JSON under kFailPrefix + purpose.
struct failState {
  int64_t fails = 0;   // wrong codes in the current burst
  int64_t last = 0;    // Unix seconds (anchored time) of the last wrong code
  int64_t series = 0;  // lock-outs earned so far
  int64_t until = 0;   // Unix seconds (anchored time) before which codes are refused; 0: none
  bool zero() const { return fails == 0 && last == 0 && series == 0 && until == 0; }
  friend bool operator==(const failState&, const failState&) = default;
};

// A stored record; anything that is not an object of non-negative integers reads as all zero
// (a damaged record must not lock a parent out for ever, nor crash the check).
failState decodeFail(std::string_view text);
std::string encodeFail(const failState& s);

// The n-th lock-out of both purposes together (n >= 1): 5 minutes doubled n - 1 times, at
// most 24 hours.
int64_t lockoutSeconds(int64_t n);

class Unlocker {
 public:
  // Receives the minutes of a redeemed code (the time keeper's AddOffline).
  using OfflineMinutes = std::function<void(std::string_view childId, int64_t minutes)>;

  // anchored: the trusted clock (lock-out times); mono: the monotonic clock, which must count
  // suspended time. Both must outlive the checker.
  Unlocker(store::KV& kv, std::string secret, OfflineMinutes addOffline, const timekeeper::AnchoredClock& anchored,
           const common::MonoClock& mono);
  ~Unlocker();
  Unlocker(const Unlocker&) = delete;
  Unlocker& operator=(const Unlocker&) = delete;

  // Checks the code for "unlock" and, when it passes, gives the child 30 minutes for the day.
  // now: the trusted clock's UnlockNow.
  common::Error Redeem(std::string_view childId, std::string_view code, common::SysTime now);

  // The check itself, for a purpose ("unlock" or "uninstall"), matching codes at now.
  // Errors: kErrTooManyTries, kErrWrongCode, kErrCodeUsed, "enregistrement du code : …",
  // "compteur de codes illisible : …", or the store's read error.
  common::Error check(std::string_view purpose, std::string_view code, common::SysTime now);

 private:
  failState readFail(std::string_view purpose);

  store::KV& kv_;
  std::string secret_;
  OfflineMinutes addOffline_;
  const timekeeper::AnchoredClock& anchored_;
  const common::MonoClock& mono_;
  std::mutex mu_;
  std::map<std::string, common::MonoTime, std::less<>> deadlines_;  // purpose -> monotonic end
};

}  // namespace velmora::unlock
