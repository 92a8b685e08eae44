/*
 * Checks the plain period first, then the suspension that depends on earlier calls. The tables
 * share one evening, with grayscale from 21:00, bedtime at 21:30 and the end at 06:00, and the
 * last test moves on to a second night.
 */
#include "internal/comfort/gray.h"

#include <gtest/gtest.h>

#include "internal/common/rfc3339.h"

namespace velmora::comfort {
namespace {

common::SysTime at(std::string_view t) { return common::ParseRFC3339(t).value(); }

const MaybeTime kFrom = at("2026-12-15T21:00:00Z");
const MaybeTime kBed = at("2026-12-15T21:30:00Z");
const MaybeTime kTo = at("2026-12-16T06:00:00Z");

// The period includes its start and excludes its end: 21:00:00 is grey, 06:00:00 is not.
TEST(GrayWanted, Table) {
  struct Case {
    const char* now;
    MaybeTime from, to;
    bool want;
  } cases[] = {
      {"2026-12-15T20:59:59Z", kFrom, kTo, false}, {"2026-12-15T21:00:00Z", kFrom, kTo, true},
      {"2026-12-16T05:59:59Z", kFrom, kTo, true},  {"2026-12-16T06:00:00Z", kFrom, kTo, false},
      {"2026-12-15T22:00:00Z", {}, kTo, false},      // no "gray_from": no grayscale
      {"2026-12-15T22:00:00Z", kFrom, {}, false},    // a period without its end is none
      {"2026-12-15T22:00:00Z", {}, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(GrayWanted(at(c.now), c.from, c.to), c.want) << c.now;
}

// In the first case the change from refused to allowed at 21:40 is past bedtime, so the suspension
// runs to 06:00. Being refused again by 05:59 does not lift it. The same change at 21:20 is before
// bedtime and leaves the screen grey.
TEST(GrayWant, Table) {
  // Each case is a series of calls on one Gray: (now, allowed) → wanted.
  struct Call {
    const char* now;
    bool allowed;
    bool want;
  };
  struct Case {
    const char* name;
    MaybeTime from;
    std::vector<Call> calls;
  } cases[] = {
      {"time granted after bedtime suspends until gray_to",
       kFrom,
       {{"2026-12-15T21:10:00Z", true, true},
        {"2026-12-15T21:31:00Z", false, true},
        {"2026-12-15T21:40:00Z", true, false},
        {"2026-12-15T23:00:00Z", true, false},
        {"2026-12-16T05:59:00Z", false, false}}},
      {"time granted before bedtime does not",
       kFrom,
       {{"2026-12-15T21:10:00Z", false, true}, {"2026-12-15T21:20:00Z", true, true}}},
      {"the first call has no previous state to compare",
       kFrom,
       {{"2026-12-15T22:00:00Z", true, true}}},
      {"allowed all along stays grey", kFrom, {{"2026-12-15T21:40:00Z", true, true}, {"2026-12-15T22:40:00Z", true, true}}},
      {"no gray_from", {}, {{"2026-12-15T21:10:00Z", true, false}, {"2026-12-15T22:10:00Z", true, false}}},
  };
  for (const auto& c : cases) {
    // One object serves the whole series, because each answer depends on the allowed state of the
    // call before.
    Gray g;
    for (const auto& call : c.calls) {
      EXPECT_EQ(g.Want(at(call.now), c.from, kTo, kBed, call.allowed), call.want) << c.name << " at " << call.now;
    }
  }
}

TEST(GrayWant, SuspensionEndsWithThePeriod) {
  Gray g;
  // This first call only records the refused state, so that the next one counts as a grant.
  g.Want(at("2026-12-15T22:00:00Z"), kFrom, kTo, kBed, false);
  EXPECT_FALSE(g.Want(at("2026-12-15T22:01:00Z"), kFrom, kTo, kBed, true));
  // The next night's period is not suspended by last night's grant.
  const MaybeTime from2 = at("2026-12-16T21:00:00Z"), bed2 = at("2026-12-16T21:30:00Z"), to2 = at("2026-12-17T06:00:00Z");
  // By 21:05 the stored end, 06:00 that morning, has passed and is dropped. The state was already
  // allowed, so no new grant is seen.
  EXPECT_TRUE(g.Want(at("2026-12-16T21:05:00Z"), from2, to2, bed2, true));
}

}  // namespace
}  // namespace velmora::comfort
