// SetGray as the child's interface runs it: a process of the child's account, through the
// model's broker, against the model's colour filter, with a sleeper that only counts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/accounts.h"
#include "internal/platform/desktop.h"
#include "internal/platform/registry.h"
#include "internal/platform/testroot.h"
#include "internal/platform/wts.h"
#include "internal/winui/winui.h"

namespace velmora::winui {
namespace {

using namespace std::chrono_literals;

using platform::testing::RunAs;

class Gray : public platform::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    ::chmod(root_.c_str(), 0755);
    kid_ = *platform::AddAccount("enfant", kKid, false);
    session_ = *platform::ModelLogon("enfant");
    broker_ = std::make_unique<platform::testing::TempBroker>();
  }
  void TearDown() override {
    broker_.reset();
    TempRoot::TearDown();
  }
  // SetGray as the child: its error text (or "ok") and the time it would have slept.
  std::string setGray(bool wanted) {
    return RunAs(kKid, session_, [wanted] {
      std::chrono::milliseconds slept{0};
      auto err = SetGray(wanted, [&](std::chrono::milliseconds d) { slept += d; });
      return (err ? err.Text() : std::string("ok")) + " " + std::to_string(slept.count());
    });
  }
  std::string filter() {
    auto s = platform::DesktopShow(session_);
    if (!s) return s.error().Text();
    return std::string(s->filterActive ? "active" : "off") + " type=" + std::to_string(s->filterType) +
           (s->grayByUs ? " byus" : "");
  }
  uint32_t hotkey() {
    auto reg = platform::OpenRegistry();
    auto v = (*reg)->GetDword(platform::Hive::Users, kid_.sid + "\\" + std::string(platform::kColorFilterKey),
                              "HotkeyEnabled");
    return v ? *v : 0;
  }
  static constexpr uid_t kKid = 23615;
  platform::Account kid_;
  uint32_t session_ = 0;
  std::unique_ptr<platform::testing::TempBroker> broker_;
};

// Three attempts of six keys 15 ms apart and seven pauses of 250 ms between eight checks.
constexpr int kFailedSleep = 3 * (6 * 15 + 7 * 250);

TEST_F(Gray, OnMarksItAndOffNeedsTheMark) {
  EXPECT_EQ(setGray(true), "ok 90");  // the shortcut once, the first check sees it
  EXPECT_EQ(filter(), "active type=0 byus");
  EXPECT_EQ(hotkey(), 1u);
  EXPECT_EQ(setGray(true), "ok 0");  // already on: nothing sent
  // A restarted interface (another process) still switches off what an earlier one switched on.
  EXPECT_EQ(setGray(false), "ok 90");
  EXPECT_EQ(filter(), "off type=0");
}

TEST_F(Gray, AFilterTheChildSwitchedOnStaysOn) {
  ASSERT_FALSE(platform::DesktopSetColorFilter(session_, true));
  EXPECT_EQ(setGray(false), "ok 0");
  EXPECT_EQ(filter(), "active type=0");
}

TEST_F(Gray, AMarkerLeftBehindGoesWhenTheFilterIsAlreadyOff) {
  EXPECT_EQ(setGray(true), "ok 90");
  ASSERT_FALSE(platform::DesktopSetColorFilter(session_, false));  // the child turned it off
  EXPECT_EQ(setGray(false), "ok 0");
  EXPECT_EQ(filter(), "off type=0");
  ASSERT_FALSE(platform::DesktopSetColorFilter(session_, true));  // later, the child's own filter
  EXPECT_EQ(setGray(false), "ok 0");
  EXPECT_EQ(filter(), "active type=0");
}

TEST_F(Gray, NoChangeAfterThreeAttempts) {
  const std::string failed = "le filtre de couleur n'a pas changé d'état " + std::to_string(kFailedSleep);
  ASSERT_FALSE(platform::DesktopSetShortcutBroken(session_, true));
  EXPECT_EQ(setGray(true), failed);
  EXPECT_EQ(filter(), "off type=0");
  ASSERT_FALSE(platform::DesktopSetShortcutBroken(session_, false));
  ASSERT_FALSE(platform::ModelSetLocked(session_, true));  // a locked session's desktop gets no keys
  EXPECT_EQ(setGray(true), failed);
  EXPECT_EQ(filter(), "off type=0");
  ASSERT_FALSE(platform::ModelSetLocked(session_, false));
  EXPECT_EQ(setGray(true), "ok 90");
}

TEST_F(Gray, OnlyTheWholeShortcutTogglesAndOnlyWhenEnabled) {
  const auto keys = [&](std::vector<std::pair<uint16_t, bool>> events) {
    return RunAs(kKid, session_, [events] {
      for (const auto& [vk, up] : events)
        if (auto err = platform::SendKey(vk, up)) return err.Text();
      return std::string("ok");
    });
  };
  const uint16_t win = platform::kVkLWin, ctrl = platform::kVkLControl, c = platform::kVkC;
  const std::vector<std::pair<uint16_t, bool>> whole = {{win, false}, {ctrl, false}, {c, false},
                                                        {c, true},    {ctrl, true},  {win, true}};
  auto reg = platform::OpenRegistry();
  const std::string key = kid_.sid + "\\" + std::string(platform::kColorFilterKey);
  EXPECT_EQ(keys(whole), "ok");
  EXPECT_EQ(filter(), "off type=0");  // "HotkeyEnabled" is not 1
  ASSERT_FALSE((*reg)->SetDword(platform::Hive::Users, key, "HotkeyEnabled", 1));
  // Out of order, then cut short and started again: only the whole sequence counts.
  EXPECT_EQ(keys({{win, false}, {c, false}, {ctrl, false}, {c, true}, {win, true}}), "ok");
  EXPECT_EQ(filter(), "off type=0");
  EXPECT_EQ(keys({{win, false}, {ctrl, false}}), "ok");
  EXPECT_EQ(keys(whole), "ok");
  EXPECT_EQ(filter(), "active type=0");
  EXPECT_EQ(keys(whole), "ok");
  EXPECT_EQ(filter(), "off type=0");
}

}  // namespace
}  // namespace velmora::winui
