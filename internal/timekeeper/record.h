#pragma once
// One child's counters for one local day, persisted as JSON under "tk." + child id. The record
// keeps its own copy of the rules it needs (quota, bank cap, joker, bonuses) so that a day can
// be closed and an allowance computed without the policy at hand.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/json.h"
#include "internal/policy/policy.h"

namespace velmora::timekeeper {

inline constexpr std::string_view kRecordPrefix = "tk.";

// Extra minutes granted today; a non-empty ref makes the grant count once.
struct Extra {
  std::string ref;  // "ref"
  int64_t min = 0;  // "min"
  friend bool operator==(const Extra&, const Extra&) = default;
};

// The child's rules as last seen ("cfg").
struct Cfg {
  policy::Quota quota;               // "quota": weekday / weekend, null = no limit
  int64_t bankMax = 0;               // "bank_max"
  int64_t jokerMin = 0;              // "joker_min"
  std::vector<policy::Bonus> bonus;  // "bonus"
  bool known = false;                // "known": taken from a policy or an effective child
  friend bool operator==(const Cfg&, const Cfg&) = default;
};

struct state {
  std::string day;           // "day": YYYY-MM-DD
  int64_t used = 0;          // "used"
  int64_t free = 0;          // "free"
  int64_t elsewhere = 0;     // "elsewhere", left out when 0
  int64_t bank = 0;          // "bank"
  int64_t bankUsed = 0;      // "bank_used"
  std::vector<Extra> extra;  // "extra", left out when empty
  std::string jokerDay;      // "joker_day", left out when empty
  // "counted": the last minute counted, trusted time in UTC to the minute (RFC 3339), left out
  // when empty. A restart runs the minute work at once; this keeps it from counting a minute
  // that the run before already counted.
  std::string counted;
  Cfg cfg;                   // "cfg"
  friend bool operator==(const state&, const state&) = default;
};

std::string EncodeState(const state& s);
// Decodes a stored record. Counters far beyond any real number of minutes are refused, so
// that arithmetic on them cannot overflow.
common::Error DecodeState(std::string_view text, state& out);

common::Error Decode(const common::Json& j, Extra& out);
common::Error Decode(const common::Json& j, Cfg& out);
common::Error Decode(const common::Json& j, state& out);

}  // namespace velmora::timekeeper
