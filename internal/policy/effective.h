#pragma once
// Which rules apply now: one Child record with the day's overrides applied (custody, holidays,
// exams) and, when several children are concerned, their rules combined into the strictest
// common set. Pure functions over copies of the policy.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/clock.h"
#include "internal/policy/policy.h"

namespace velmora::policy {

// The date of t in the policy's time zone (UTC when the zone is empty or unknown).
std::string LocalDay(const Policy& p, common::SysTime t);

// The effective child for a set of account SIDs at t, or nullopt when no child's rules apply
// (every SID unfiltered, or unlisted with no usable default child).
std::optional<Child> EffectiveChildAt(const std::vector<std::string>& sids, common::SysTime t,
                                      const Policy& p);
// The same at the rules' clock.
std::optional<Child> EffectiveChild(const std::vector<std::string>& sids, const Policy& p);

// The clock of the rules: the system time until start-up wires the trusted clock in, so that
// changing the PC's clock cannot change which day's overrides apply. An empty function puts
// the system time back.
void SetRulesClock(std::function<common::SysTime()> now);
common::SysTime RulesNow();

// The child with the overrides of `day` (YYYY-MM-DD) applied: custody, then holidays, then the
// first matching exam period, each replacing whole sections.
Child ResolveOn(const Child& c, const std::optional<Calendar>& cal, std::string_view day);

// The strictest combination of resolved children, in the order given. One child comes back
// unchanged; none gives an empty child.
Child Merge(const std::vector<Child>& children);

// Allowed hours of two children together: a day restricted by both gets only the overlap, a day
// restricted by one keeps that restriction.
Windows IntersectWindows(const Windows& a, const Windows& w);

}  // namespace velmora::policy
