#include "internal/timekeeper/keeper.h"

#include <algorithm>

#include "internal/common/rfc3339.h"
#include "internal/policy/effective.h"
#include "internal/timekeeper/schedule.h"
#include "internal/timekeeper/trusted_clock.h"

namespace velmora::timekeeper {

using common::Error;
using common::SysTime;

namespace {

constexpr int64_t kMaxGrantMin = 1440;

Cfg cfgOf(const policy::Child& c) {
  Cfg cfg;
  cfg.quota = c.time.quotaMin;
  cfg.bankMax = c.time.bankMaxMin;
  cfg.jokerMin = c.time.jokerMin;
  cfg.bonus = c.time.bonus;
  cfg.known = true;
  return cfg;
}

std::string recordKey(std::string_view childId) {
  return std::string(kRecordPrefix) + std::string(childId);
}

}  // namespace

Keeper::Keeper(const Clock& clock, KV& kv)
    : clock_(clock), kv_(kv), loc_(policy::Zone::ForPolicy("")) {}

std::string Keeper::today() const {
  return loc_.DayText(now());
}

std::string Keeper::Location() const {
  std::lock_guard l(mu_);
  return loc_.Name();
}

Error Keeper::Err() const {
  std::lock_guard l(mu_);
  return err_;
}

state& Keeper::loadLocked(std::string_view childId) {
  if (auto it = table_.find(childId); it != table_.end()) return it->second;
  state s;
  auto [value, found, err] = kv_.Get(recordKey(childId));
  if (err) {
    err_ = Error::Wrap("lecture du compteur de " + std::string(childId), err);
  } else if (found) {
    state decoded;
    // A record that does not decode starts afresh.
    if (!DecodeState(value, decoded)) s = std::move(decoded);
  }
  return table_.emplace(std::string(childId), std::move(s)).first->second;
}

void Keeper::saveLocked(std::string_view childId, const state& s) {
  if (auto err = kv_.Put(recordKey(childId), EncodeState(s)))
    err_ = Error::Wrap("écriture du compteur de " + std::string(childId), err);
}

std::optional<int> Keeper::quotaOn(const Cfg& cfg, date::local_days d) const {
  auto wd = date::weekday(d);
  bool weekend = wd == date::Saturday || wd == date::Sunday;
  return weekend ? cfg.quota.weekend : cfg.quota.weekday;
}

void Keeper::rollLocked(std::string_view childId, state& s, const std::string& today) {
  // A day text that is no date would compare as later forever, so it closes like an unset one.
  auto old = policy::ParseDay(s.day);
  if (old && s.day == today) return;
  bool ahead = false;
  if (old && s.day > today) {
    // A day later than today means the clock went back: keep counting on it, but only for a
    // day. A wrong date at first start (a BIOS set years ahead) would otherwise freeze the
    // child's counters until that date comes.
    auto now = policy::ParseDay(today);
    if (!now || *old - *now <= date::days{1}) return;
    ahead = true;
  }
  // A day that has not come yet was never lived through: its leftover feeds no bank.
  if (old && !ahead) {
    if (auto quota = quotaOn(s.cfg, *old)) {
      int64_t leftover = int64_t(*quota) - s.used - s.elsewhere;
      if (leftover > 0 && s.cfg.bankMax > 0) s.bank += leftover;
    }
  }
  if (s.bank > s.cfg.bankMax) s.bank = std::max<int64_t>(s.cfg.bankMax, 0);
  s.day = today;
  s.used = s.free = s.bankUsed = s.elsewhere = 0;
  s.extra.clear();
  saveLocked(childId, s);
}

state& Keeper::rolledLocked(std::string_view childId) {
  state& s = loadLocked(childId);
  rollLocked(childId, s, today());
  return s;
}

void Keeper::SetPolicy(const policy::Policy& p) {
  std::lock_guard l(mu_);
  // The same zone the rules read the policy's days in, fallback included.
  loc_ = policy::Zone::ForPolicy(p.timezone);
  const SysTime t = now();
  const std::string day = policy::LocalDay(p, t);
  const std::string td = loc_.DayText(t);
  for (const auto& c : p.children) {
    state& s = loadLocked(c.childId);
    rollLocked(c.childId, s, td);
    s.cfg = cfgOf(policy::ResolveOn(c, p.calendar, day));
    saveLocked(c.childId, s);
  }
}

void Keeper::Tick(std::string_view childId, bool counted, bool free) {
  std::lock_guard l(mu_);
  // The trusted time, read back by the clock at the next start. The anchored time leaves out
  // the wall clock's forward allowance, so a clock moved ahead is never saved as trusted.
  const auto* anchored = dynamic_cast<const AnchoredClock*>(&clock_);
  SysTime trusted = anchored ? anchored->AnchoredNow() : clock_.ServerNow();
  if (auto err = kv_.Put(kClockKey, common::FormatRFC3339(trusted)))
    err_ = Error::Wrap("écriture de l'heure de confiance", err);

  state& s = rolledLocked(childId);
  if (!counted) return;
  // Every start of the service runs the minute work at once: a crash loop, watchdog restarts
  // or an update would each count a minute the run before had already counted.
  const std::string minute = common::FormatRFC3339(std::chrono::floor<std::chrono::minutes>(now()));
  if (s.counted == minute) return;
  s.counted = minute;
  if (free)
    ++s.free;
  else
    ++s.used;
  saveLocked(childId, s);
}

std::optional<int64_t> Keeper::allowanceLocked(const state& s, SysTime t) const {
  auto quota = quotaOn(s.cfg, loc_.LocalDate(t));
  if (!quota) return std::nullopt;
  const std::string td = loc_.DayText(t);
  int64_t a = *quota;
  std::vector<std::string_view> bonusIds;
  for (const auto& b : s.cfg.bonus) {
    if (b.date != td) continue;
    a += b.minutes;
    if (!b.id.empty()) bonusIds.push_back(b.id);
  }
  for (const auto& e : s.extra) {
    // A grant that is also today's bonus counts once. Grants without a ref never match: they
    // are separate grants (parent codes), not a bonus.
    bool counted = !e.ref.empty() && std::find(bonusIds.begin(), bonusIds.end(), e.ref) != bonusIds.end();
    if (!counted) a += e.min;
  }
  return a + s.bankUsed;
}

DayStatus Keeper::Status(const policy::Child& child) {
  std::lock_guard l(mu_);
  const SysTime t = now();
  const std::string td = loc_.DayText(t);
  state& s = loadLocked(child.childId);
  rollLocked(child.childId, s, td);
  s.cfg = cfgOf(child);  // kept in memory; saved with the next change

  DayStatus st;
  st.joker = child.time.jokerMin > 0 && s.jokerDay != td;
  st.usedMin = s.used + s.elsewhere;
  st.bankMin = s.bank;
  const bool open = openAt(child.time.windows, loc_, t);
  st.nextChange = nextChange(child.time.windows, loc_, t);
  auto allowance = allowanceLocked(s, t);
  st.remainingMin = allowance ? std::max<int64_t>(*allowance - s.used - s.elsewhere, 0) : -1;

  if (child.paused) {
    st.reason = kReasonPaused;
  } else if (!open) {
    st.reason = kReasonSchedule;
  } else if (st.remainingMin != 0) {
    st.reason = kReasonOK;
    st.allowed = true;
  } else {
    st.reason = kReasonQuota;
  }
  if (!st.allowed) return st;

  int64_t m = st.remainingMin;
  if (st.nextChange) {
    // Any part of a minute beyond its first thousandth counts as a whole minute.
    using namespace std::chrono;
    const int64_t ns = duration_cast<nanoseconds>(*st.nextChange - t).count();
    const int64_t minute = duration_cast<nanoseconds>(minutes(1)).count();
    const int64_t tmin = (ns + minute * 999 / 1000) / minute;
    if (m < 0 || tmin < m) m = tmin;
  }
  if (m == 10 || m == 5 || m == 1) st.warn = int(m);
  return st;
}

bool Keeper::AddMinutes(std::string_view childId, std::string_view ref, int64_t minutes,
                        std::string_view day) {
  std::lock_guard l(mu_);
  const std::string td = today();
  state& s = loadLocked(childId);
  rollLocked(childId, s, td);
  if (minutes < 1 || minutes > kMaxGrantMin) return false;
  if (!day.empty() && day != td) return false;
  if (!ref.empty() &&
      std::any_of(s.extra.begin(), s.extra.end(), [&](const Extra& e) { return e.ref == ref; }))
    return false;
  s.extra.push_back({std::string(ref), minutes});
  saveLocked(childId, s);
  return true;
}

void Keeper::AddOffline(std::string_view childId, int64_t minutes) {
  AddMinutes(childId, "", minutes, "");
}

int64_t Keeper::UseBank(std::string_view childId, int64_t minutes) {
  std::lock_guard l(mu_);
  state& s = rolledLocked(childId);
  if (minutes <= 0) return 0;
  int64_t take = std::min(minutes, s.bank);
  if (take <= 0) return 0;
  s.bank -= take;
  s.bankUsed += take;
  saveLocked(childId, s);
  return take;
}

bool Keeper::UseJoker(std::string_view childId) {
  std::lock_guard l(mu_);
  const std::string td = today();
  state& s = loadLocked(childId);
  rollLocked(childId, s, td);
  if (s.cfg.jokerMin <= 0 || s.jokerDay == td) return false;
  s.jokerDay = td;
  s.extra.push_back({"joker:" + td, s.cfg.jokerMin});
  saveLocked(childId, s);
  return true;
}

bool Keeper::ApplyShared(std::string_view childId, std::string_view day, int64_t elsewhere, bool jokerUsed,
                         std::optional<int64_t> bank) {
  std::lock_guard l(mu_);
  const std::string td = today();
  state& s = loadLocked(childId);
  rollLocked(childId, s, td);
  if (elsewhere < 0 || elsewhere > kMaxGrantMin || day != td) return false;
  s.elsewhere = elsewhere;
  if (jokerUsed) s.jokerDay = td;
  if (bank && *bank >= 0 && *bank < s.bank) s.bank = *bank;
  saveLocked(childId, s);
  return true;
}

int64_t Keeper::Bank(std::string_view childId) {
  std::lock_guard l(mu_);
  return rolledLocked(childId).bank;
}

}  // namespace velmora::timekeeper
