#include "cmd/velmora-svc/status.h"

#include <gtest/gtest.h>

#include "cmd/velmora-svc/enf_test_app.h"
#include "internal/policy/effective.h"

namespace velmora::svc {
namespace {

using testing::at;
using testing::EnfApp;

// Tuesday 2026-12-15 at 15:00:30 UTC.
const std::string kPolicy = R"("timezone":"UTC","unfiltered_accounts":["S-9"],"children":[
  {"child_id":"c1","name":"Léa","windows_accounts":["S-1","S-11"],"time":{"joker_min":15}},
  {"child_id":"c2","name":"Tom","windows_accounts":["S-2"],
   "time":{"bedtime":"21:30","eye_break_every_min":30,"eye_break_min":0,
           "quota_min":{"weekday":60,"weekend":90},"windows":{"tue":[["07:30","20:00"]]}},
   "trust_mode":true,
   "missions":[{"id":"m1","title":"Ranger","minutes":10,"recurrence":"once"}]},
  {"child_id":"c3","name":"Zoé","windows_accounts":["S-3"],"time":{"bedtime":"21:30","grayscale_before_bed_min":0}}])";

class StatusTest : public ::testing::Test {
 protected:
  EnfApp t{at("2026-12-15T15:00:30.700Z"), kPolicy};
  policy::Child child(const char* sid) { return *policy::EffectiveChild({sid}, t.a.pol->Current()); }
};

TEST_F(StatusTest, NoLimitOmitsEmptyTimesKeepsMissions) {
  auto s = statusFor(t.a, child("S-1"));
  EXPECT_EQ(
      ipc::Encode(s),
      R"({"type":"status","child_id":"c1","child":"Léa","allowed":true,"reason":"ok","remaining_min":-1,)"
      R"("used_min":0,"bank_min":0,"joker":true,"joker_min":15,"warn":0,"homework":false,)"
      R"("now":"2026-12-15T15:00:30Z","eye_every_min":45,"eye_min":5,"trust_mode":false,"missions":[]})");
}

TEST_F(StatusTest, LimitsNightAndMissions) {
  {
    std::unique_lock l(t.a.mu);
    t.a.homework["c2"] = true;
  }
  auto s = statusFor(t.a, child("S-2"));
  EXPECT_TRUE(s.allowed);
  EXPECT_EQ(s.remainingMin, 60);
  EXPECT_TRUE(s.homework);
  EXPECT_TRUE(s.trustMode);
  EXPECT_EQ(s.nextChange, "2026-12-15T20:00:00Z");
  // Tonight from 21:30 until Wednesday's wake time (no window: 06:00), grey 30 minutes before.
  EXPECT_EQ(s.bedtime, "2026-12-15T21:30:00Z");
  EXPECT_EQ(s.grayFrom, "2026-12-15T21:00:00Z");
  EXPECT_EQ(s.grayTo, "2026-12-16T06:00:00Z");
  EXPECT_EQ(s.eyeEveryMin, 30);
  EXPECT_EQ(s.eyeMin, 5);
  ASSERT_EQ(s.missions.size(), 1u);
  EXPECT_EQ(ipc::Encode(s.missions[0]),
            R"({"id":"m1","title":"Ranger","minutes":10,"recurrence":"once","sent":false})");
}

TEST_F(StatusTest, NoGreyLeadKeepsBedtimeOnly) {
  auto s = statusFor(t.a, child("S-3"));
  EXPECT_EQ(s.bedtime, "2026-12-15T21:30:00Z");
  EXPECT_EQ(s.grayFrom, "");
  EXPECT_EQ(s.grayTo, "");
}

TEST_F(StatusTest, ComposerSharesOneStatusPerChild) {
  auto compose = statusComposer(t.a, t.a.pol->Current());
  auto a1 = compose("S-1");
  t.wall.Advance(std::chrono::minutes(3));
  auto a2 = compose("S-11");
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(ipc::Encode(*a1), ipc::Encode(*a2));
  EXPECT_FALSE(compose("S-9").has_value());
  auto b = compose("S-2");
  ASSERT_TRUE(b);
  EXPECT_NE(ipc::Encode(*a1), ipc::Encode(*b));
}

}  // namespace
}  // namespace velmora::svc
