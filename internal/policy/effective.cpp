/*
 * Works out which rules hold for a set of accounts at a given moment. EffectiveChildAt turns the
 * moment into a local date, maps each SID to a child, lets ResolveOn lay that date's overrides
 * over each selected child, and passes two or more results to Merge. Merge keeps the stricter
 * value of each rule it combines. The only shared state is the replaceable clock read by RulesNow;
 * the rest works on its arguments and returns new values.
 */
#include "internal/policy/effective.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "internal/policy/effective_zone.h"

namespace velmora::policy {

using common::SysTime;

namespace {

// Guards rulesClock, which one thread may replace while another reads the time.
std::mutex rulesClockMu;
std::function<SysTime()> rulesClock;

}  // namespace

void SetRulesClock(std::function<SysTime()> now) {
  std::lock_guard l(rulesClockMu);
  rulesClock = std::move(now);
}

SysTime RulesNow() {
  // The function is copied under the lock and called after its release, so a slow clock blocks
  // nobody and a clock that itself calls SetRulesClock cannot deadlock.
  std::function<SysTime()> now;
  {
    std::lock_guard l(rulesClockMu);
    now = rulesClock;
  }
  return now ? now() : common::SystemWall().Now();
}

std::string LocalDay(const Policy& p, SysTime t) {
  return Zone::ForPolicy(p.timezone).DayText(t);
}

std::optional<Child> EffectiveChildAt(const std::vector<std::string>& sids, SysTime t, const Policy& p) {
  const std::string day = LocalDay(p, t);

  std::set<std::string, std::less<>> unfiltered(p.unfilteredAccounts.begin(), p.unfilteredAccounts.end());
  std::map<std::string, std::string, std::less<>> bySid;  // SID -> child id; a later child wins
  std::map<std::string, const Child*, std::less<>> byId;
  for (const auto& c : p.children) {
    for (const auto& sid : c.windowsAccounts) bySid[sid] = c.childId;
    // The map points into p.children, which stays unchanged during the call. When two children
    // share an id, the later one wins here too.
    byId[c.childId] = &c;
  }

  std::set<std::string> selected;  // ordered: merges go by ascending child id
  for (const auto& sid : sids) {
    // Being unfiltered comes first: such a SID selects no child, even if a child lists it, and
    // does not fall back to the default.
    if (unfiltered.contains(sid)) continue;
    if (auto it = bySid.find(sid); it != bySid.end()) {
      selected.insert(it->second);
    } else if (byId.contains(p.defaultChildId)) {
      // The default is taken only if a child has that id, which keeps the at() calls below from
      // throwing.
      selected.insert(p.defaultChildId);
    }
  }
  if (selected.empty()) return std::nullopt;
  // A single child skips Merge, so its members list is not filled in.
  if (selected.size() == 1) return ResolveOn(*byId.at(*selected.begin()), p.calendar, day);
  std::vector<Child> resolved;
  resolved.reserve(selected.size());
  for (const auto& id : selected) resolved.push_back(ResolveOn(*byId.at(id), p.calendar, day));
  return Merge(resolved);
}

std::optional<Child> EffectiveChild(const std::vector<std::string>& sids, const Policy& p) {
  return EffectiveChildAt(sids, RulesNow(), p);
}

namespace {

// A section is replaced whole, not field by field. A variant whose time holds only a weekday quota
// of 120 also drops the child's own windows, bedtime and weekend quota.
void apply(Child& c, const Variant& v) {
  if (v.web) c.web = *v.web;
  if (v.time) {
    // The bonus list is the child's own: an override never takes granted minutes away.
    auto bonus = std::move(c.time.bonus);
    c.time = *v.time;
    c.time.bonus = std::move(bonus);
  }
  if (v.apps) c.apps = *v.apps;
  if (v.browsersAllowed) c.browsersAllowed = *v.browsersAllowed;
  if (v.alerts) c.alerts = *v.alerts;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

Child ResolveOn(const Child& child, const std::optional<Calendar>& cal, std::string_view day) {
  Child c = child;
  // Overrides are looked up in the untouched child and applied to the copy, so a later one
  // replaces the same section of an earlier one. A custody label without rules changes nothing.
  if (auto d = child.custodyDays.find(std::string(day)); d != child.custodyDays.end()) {
    if (auto r = child.custodyRules.find(d->second); r != child.custodyRules.end()) apply(c, r->second);
  }
  if (child.holidayRules && cal && (contains(cal->schoolHolidays, day) || contains(cal->publicHolidays, day)))
    apply(c, *child.holidayRules);
  for (const auto& e : child.examPeriods) {
    // Dates of the form YYYY-MM-DD sort as texts in calendar order. Both ends belong to the
    // period.
    if (e.from <= day && day <= e.to) {
      apply(c, e.rules);
      break;
    }
  }
  return c;
}

namespace {

// Times compare by their value when both parse (so "9:00" comes before "10:00"), as texts
// otherwise.
bool timeLess(const std::string& a, const std::string& b) {
  auto x = ParseHM(a), y = ParseHM(b);
  if (x && y) return *x < *y;
  return a < b;
}

int youtubeRank(std::string_view y) {
  if (y == kYouTubeModerate) return 1;
  if (y == kYouTubeStrict) return 2;
  return 0;
}

// Block and unknown actions share rank 0, so Merge puts both at the front.
int actionRank(std::string_view a) {
  if (a == kActionLimit) return 1;
  if (a == kActionAlwaysAllow) return 2;
  return 0;
}

// Values of `first` present in every list, in first's order, each once.
std::vector<std::string> inEvery(const std::vector<const std::vector<std::string>*>& lists) {
  std::vector<std::string> out;
  if (lists.empty()) return out;
  for (const auto& v : *lists.front()) {
    if (contains(out, v)) continue;
    bool everywhere = std::all_of(lists.begin() + 1, lists.end(),
                                  [&](const std::vector<std::string>* l) { return contains(*l, v); });
    if (everywhere) out.push_back(v);
  }
  return out;
}

void appendUnion(std::vector<std::string>& out, const std::vector<std::string>& add) {
  for (const auto& v : add)
    if (!contains(out, v)) out.push_back(v);
}

// An empty optional means no limit, so the limit that is set wins; only two set limits are
// compared.
std::optional<int> minPresent(std::optional<int> a, std::optional<int> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// A missing key leaves the day unrestricted, while a key with an empty list closes it.
Windows IntersectWindows(const Windows& a, const Windows& w) {
  Windows out;
  for (const auto& [key, as] : a) {
    auto it = w.find(key);
    if (it == w.end()) {
      out[key] = as;
      continue;
    }
    std::vector<Interval> both;
    for (const auto& x : as) {
      for (const auto& y : it->second) {
        // Takes the later start and the earlier end: 08:00-12:00 with 10:00-18:00 gives
        // 10:00-12:00. Intervals that only touch, 08:00-10:00 and 10:00-18:00, give 10:00-10:00,
        // which the next check drops.
        Interval r{timeLess(x.start, y.start) ? y.start : x.start, timeLess(y.end, x.end) ? y.end : x.end};
        if (timeLess(r.start, r.end)) both.push_back(std::move(r));
      }
    }
    // Stored even when empty: without the key, a day with no common hours would become
    // unrestricted.
    out[key] = std::move(both);
  }
  for (const auto& [key, ws] : w)
    if (!a.contains(key)) out[key] = ws;
  return out;
}

// Fields not set below keep their defaults in a merged child, among them windowsAccounts,
// missions, trustMode and the eye break settings.
Child Merge(const std::vector<Child>& children) {
  if (children.size() == 1) return children.front();
  Child m;
  m.web.youtube = kYouTubeOff;
  if (children.empty()) return m;

  // Stands for a missing limit when children are ranked by weekday plus weekend. A child with 60
  // and no weekend limit sums to 100060, so one with 90 and 120, sum 210, becomes the base.
  constexpr int64_t kNoQuota = 100000;
  const Child* base = nullptr;
  int64_t baseSum = 0;
  for (const auto& c : children) {
    m.members.push_back(c.childId);
    int64_t sum =
        int64_t(c.time.quotaMin.weekday.value_or(kNoQuota)) + c.time.quotaMin.weekend.value_or(kNoQuota);
    // The strict comparison keeps the earlier child on a tie.
    if (!base || sum < baseSum) {
      base = &c;
      baseSum = sum;
    }
  }
  m.childId = base->childId;
  m.alerts = base->alerts;
  m.time.bonus = base->time.bonus;

  for (size_t i = 0; i < children.size(); ++i) m.name += (i ? " + " : "") + children[i].name;

  // Web. In whitelist mode only the whitelists of the children that use one count.
  bool anyWhitelist =
      std::any_of(children.begin(), children.end(), [](const Child& c) { return c.web.whitelistMode; });
  std::vector<const std::vector<std::string>*> allowLists;
  int ytRank = 0;
  for (const auto& c : children) {
    if (!anyWhitelist || c.web.whitelistMode) allowLists.push_back(&c.web.allowDomains);
    appendUnion(m.web.blockedCategories, c.web.blockedCategories);
    appendUnion(m.web.blockDomains, c.web.blockDomains);
    m.web.whitelistMode = m.web.whitelistMode || c.web.whitelistMode;
    m.web.safesearch = m.web.safesearch || c.web.safesearch;
    if (int r = youtubeRank(c.web.youtube); r > ytRank) {
      ytRank = r;
      m.web.youtube = c.web.youtube;
    }
    m.paused = m.paused || c.paused;
  }
  m.web.allowDomains = inEvery(allowLists);

  // Time.
  std::vector<const std::vector<std::string>*> freeLists, browserLists;
  // Seeded from the first child, since a minimum that started from a default of 0 could not rise
  // above it.
  m.time.bankMaxMin = children.front().time.bankMaxMin;
  m.time.jokerMin = children.front().time.jokerMin;
  for (size_t i = 0; i < children.size(); ++i) {
    const Time& t = children[i].time;
    // The two limits are taken separately and may come from different children: 30/90 and 90/30
    // give 30/30.
    m.time.quotaMin.weekday = minPresent(m.time.quotaMin.weekday, t.quotaMin.weekday);
    m.time.quotaMin.weekend = minPresent(m.time.quotaMin.weekend, t.quotaMin.weekend);
    m.time.bankMaxMin = std::min(m.time.bankMaxMin, t.bankMaxMin);
    m.time.jokerMin = std::min(m.time.jokerMin, t.jokerMin);
    m.time.windows = i == 0 ? t.windows : IntersectWindows(m.time.windows, t.windows);
    m.time.webcamOff.insert(m.time.webcamOff.end(), t.webcamOff.begin(), t.webcamOff.end());
    if (!t.bedtime.empty() && (m.time.bedtime.empty() || timeLess(t.bedtime, m.time.bedtime)))
      m.time.bedtime = t.bedtime;
    freeLists.push_back(&t.freeCategories);
    // A child without a browser list has no browser rule: it takes no part in the merge.
    if (children[i].browsersAllowed) browserLists.push_back(&*children[i].browsersAllowed);
    m.apps.insert(m.apps.end(), children[i].apps.begin(), children[i].apps.end());
  }
  m.time.freeCategories = inEvery(freeLists);
  // With no list to intersect, the field must stay unset, because an empty list would allow no
  // browser.
  if (!browserLists.empty()) m.browsersAllowed = inEvery(browserLists);
  // The sort is stable, so rules of equal rank keep the order of the children and of their lists.
  std::stable_sort(m.apps.begin(), m.apps.end(), [](const AppRule& a, const AppRule& b) {
    return actionRank(a.action) < actionRank(b.action);
  });
  return m;
}

}  // namespace velmora::policy
