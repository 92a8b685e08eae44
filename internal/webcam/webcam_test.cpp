#include "internal/webcam/webcam.h"

#include <gtest/gtest.h>

#include "internal/platform/testroot.h"

namespace velmora::webcam {
namespace {

using platform::Hive;

TEST(Within, Periods) {
  const std::vector<policy::Interval> night{{"22:00", "07:00"}};
  const std::vector<policy::Interval> day{{"13:00", "14:30"}};
  const std::vector<policy::Interval> same{{"09:00", "09:00"}};
  const std::vector<policy::Interval> shortText{{"9:00", "10:00"}};
  struct Case {
    const std::vector<policy::Interval>& p;
    const char* t;
    bool want;
  } cases[] = {
      {night, "23:30", true}, {night, "06:59", true}, {night, "07:00", false}, {night, "21:59", false},
      {night, "22:00", true}, {day, "13:00", true},   {day, "14:30", false},   {day, "12:59", false},
      {same, "09:00", false}, {same, "03:00", false}, {shortText, "09:30", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(c.p, c.t), c.want) << c.t;
  EXPECT_FALSE(Within({}, "10:00"));
}

TEST(Within, ReadsTheInstantInItsZone) {
  auto paris = policy::Zone::Load("Europe/Paris");
  ASSERT_TRUE(paris);
  // 22:30 UTC in December is 23:30 in Paris.
  auto t = date::sys_days{date::year{2026} / 12 / 15} + std::chrono::hours(22) + std::chrono::minutes(30);
  EXPECT_TRUE(Within({{"23:00", "07:00"}}, *paris, t));
  EXPECT_FALSE(Within({{"23:00", "07:00"}}, policy::Zone{}, t));
}

class Consent : public platform::testing::TempRegistry {
 protected:
  std::string key(const char* device) { return std::string(kConsentStore) + device; }
  std::string value(const char* device) {
    auto v = reg_->GetString(Hive::LocalMachine, key(device), "Value");
    return v ? *v : "<absent>";
  }
};

TEST_F(Consent, OffThenOnGivesTheEarlierValuesBack) {
  ASSERT_FALSE(reg_->SetString(Hive::LocalMachine, key("webcam"), "Value", "Allow"));
  ASSERT_FALSE(reg_->CreateKey(Hive::LocalMachine, key("microphone")));  // no value before

  ASSERT_FALSE(Apply(*reg_, true));
  EXPECT_EQ(value("webcam"), "Deny");
  EXPECT_EQ(value("microphone"), "Deny");
  // A second switch-off keeps the first backup.
  ASSERT_FALSE(Apply(*reg_, true));
  EXPECT_EQ(*reg_->GetString(Hive::LocalMachine, kBackupKey, "webcam"), "Allow");

  ASSERT_FALSE(Apply(*reg_, false));
  EXPECT_EQ(value("webcam"), "Allow");
  EXPECT_EQ(value("microphone"), "Allow");
  EXPECT_FALSE(reg_->KeyExists(Hive::LocalMachine, kBackupKey));
}

TEST_F(Consent, AValueDeniedByTheUserStaysDenied) {
  ASSERT_FALSE(reg_->SetString(Hive::LocalMachine, key("webcam"), "Value", "Deny"));
  ASSERT_FALSE(reg_->SetString(Hive::LocalMachine, key("microphone"), "Value", "Allow"));
  ASSERT_FALSE(Apply(*reg_, true));
  EXPECT_FALSE(reg_->GetValue(Hive::LocalMachine, kBackupKey, "webcam"));
  ASSERT_FALSE(Apply(*reg_, false));
  EXPECT_EQ(value("webcam"), "Deny");
  EXPECT_EQ(value("microphone"), "Allow");
}

// A PC without a microphone: the camera alone is switched, nothing fails, and the backup goes
// once the camera is back, so it cannot later undo an administrator's "Deny".
TEST_F(Consent, AMissingDeviceKeyIsNothingToSwitch) {
  ASSERT_FALSE(reg_->SetString(Hive::LocalMachine, key("webcam"), "Value", "Allow"));
  EXPECT_FALSE(Apply(*reg_, true));
  EXPECT_EQ(value("webcam"), "Deny");
  EXPECT_EQ(value("microphone"), "<absent>");
  EXPECT_FALSE(Apply(*reg_, false));
  EXPECT_EQ(value("webcam"), "Allow");
  EXPECT_FALSE(reg_->KeyExists(Hive::LocalMachine, kBackupKey));

  // The administrator denies the camera; a later switch-off and on keeps that choice.
  ASSERT_FALSE(reg_->SetString(Hive::LocalMachine, key("webcam"), "Value", "Deny"));
  EXPECT_FALSE(Apply(*reg_, true));
  EXPECT_FALSE(Apply(*reg_, false));
  EXPECT_EQ(value("webcam"), "Deny");
}

}  // namespace
}  // namespace velmora::webcam
