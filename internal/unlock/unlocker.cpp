/*
 * Decides whether a typed code is accepted and keeps the records behind that decision. check first
 * tests the lock-out, then matches the code, then compares its step with the stored high-water
 * mark; success raises the mark and clears the purpose's record, while a wrong or used code adds
 * to it. Redeem is check plus the granting of minutes. Lock-outs live twice, in the store and in
 * deadlines_, and either one is enough to refuse.
 */
#include "internal/unlock/unlocker.h"

#include <charconv>
#include <limits>

#include "internal/common/crypto.h"
#include "internal/common/json.h"
#include "internal/unlock/code.h"

namespace velmora::unlock {

using common::Error;

const Error kErrWrongCode = Error::New("code incorrect");
const Error kErrCodeUsed = Error::New("code déjà utilisé");
const Error kErrTooManyTries = Error::New("trop d'essais, réessayez dans quelques minutes");

namespace {

const Error kErrNotDecimal = Error::New("valeur non décimale");

int64_t unixSeconds(common::SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// b must not be negative, or the subtraction itself could overflow. A sum too large stays at the
// maximum, so a huge stored value cannot wrap to a negative one.
int64_t satAdd(int64_t a, int64_t b) {
  if (a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

std::string failKey(std::string_view purpose) { return std::string(kFailPrefix) + std::string(purpose); }

}  // namespace

failState decodeFail(std::string_view text) {
  auto j = common::ParseJson(text);
  if (!j || !j->is_object()) return {};
  failState s;
  common::ObjReader r(*j);
  r.Get("fails", s.fails).Get("last", s.last).Get("series", s.series).Get("until", s.until);
  // One bad field discards the whole record, so no half-read state is used.
  if (r.err() || s.fails < 0 || s.last < 0 || s.series < 0 || s.until < 0) return {};
  return s;
}

std::string encodeFail(const failState& s) {
  common::OJson j;
  j["fails"] = s.fails;
  j["last"] = s.last;
  j["series"] = s.series;
  j["until"] = s.until;
  return common::DumpJson(j);
}

int64_t lockoutSeconds(int64_t n) {
  int64_t d = 300;
  for (int64_t i = 1; i < n && d < kMaxLockoutSeconds; ++i) d *= 2;
  return d < kMaxLockoutSeconds ? d : kMaxLockoutSeconds;
}

Unlocker::Unlocker(store::KV& kv, std::string secret, OfflineMinutes addOffline,
                   const timekeeper::AnchoredClock& anchored, const common::MonoClock& mono)
    : kv_(kv), secret_(std::move(secret)), addOffline_(std::move(addOffline)), anchored_(anchored), mono_(mono) {}

Unlocker::~Unlocker() { common::Wipe(secret_); }

failState Unlocker::readFail(std::string_view purpose) {
  auto [value, found, err] = kv_.Get(failKey(purpose));
  if (err || !found) return {};
  return decodeFail(value);
}

Error Unlocker::Redeem(std::string_view childId, std::string_view typed, common::SysTime now) {
  if (auto err = check(kPurposeUnlock, typed, now)) return err;
  // Runs after check has released mu_, so the callback does not hold up other checks.
  if (addOffline_) addOffline_(childId, kRedeemMinutes);
  return {};
}

Error Unlocker::check(std::string_view purpose, std::string_view typed, common::SysTime now) {
  // Held from the first read to the last write: of two threads with the same code, the second
  // finds the mark already raised.
  std::lock_guard l(mu_);
  const int64_t lockNow = unixSeconds(anchored_.AnchoredNow());
  failState fs = readFail(purpose);
  auto dl = deadlines_.find(purpose);
  // Decided before the code is looked at, so a try during a lock-out is not counted and a right
  // code is not spent.
  if (lockNow < fs.until || (dl != deadlines_.end() && mono_.Now() < dl->second)) return kErrTooManyTries;

  Error why;
  if (auto step = match(secret_, typed, now); !step) {
    why = kErrWrongCode;
  } else {
    auto [value, found, err] = kv_.Get(kHighKey);
    if (err) return err;
    // With nothing stored, only steps from 1 upwards can pass.
    int64_t high = 0;
    if (found) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), high);
      if (ec != std::errc() || p != value.data() + value.size())
        return Error::Wrap("compteur de codes illisible", kErrNotDecimal);
    }
    if (*step <= high) {
      why = kErrCodeUsed;
    } else {
      // The mark is written before success is reported: if the write fails, the code is not
      // accepted and the record stays as it was.
      if (auto werr = kv_.Put(kHighKey, std::to_string(*step))) return Error::Wrap("enregistrement du code", werr);
      if (!fs.zero()) (void)kv_.Put(failKey(purpose), encodeFail(failState{}));
      if (dl != deadlines_.end()) deadlines_.erase(dl);
      return {};
    }
  }

  // A wrong code (or one already used): count it in the burst, lock the purpose out at the
  // fifth. A failed write only loses the count.
  if (lockNow - fs.last > kBurstGapSeconds) fs.fails = 0;
  fs.fails++;
  fs.last = lockNow;
  if (fs.fails > 4) {
    fs.series = satAdd(fs.series, 1);
    const std::string_view other = purpose == kPurposeUnlock ? kPurposeUninstall : kPurposeUnlock;
    // With series now 3 here and 1 for the other purpose, n = 4 and d = 300 * 8 = 2400.
    const int64_t d = lockoutSeconds(satAdd(fs.series, readFail(other).series));
    // The next lock-out takes five new failures, while series remembers this one.
    fs.fails = 0;
    fs.until = satAdd(lockNow, d);
    deadlines_[std::string(purpose)] = mono_.Now() + std::chrono::seconds(d);
  }
  (void)kv_.Put(failKey(purpose), encodeFail(fs));
  return why;
}

}  // namespace velmora::unlock
