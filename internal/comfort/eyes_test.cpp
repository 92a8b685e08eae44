#include "internal/comfort/eyes.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/common/rfc3339.h"

namespace velmora::comfort {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const common::SysTime t0 = common::ParseRFC3339("2026-12-15T15:00:00Z").value();

// Feeds a script of minutes, one letter each: 'a' active, 'i' inactive, 'h' active in
// homework mode. The minute numbers (1-based) at which a break was answered.
struct Script {
  Eyes e;
  int n = 0;
  std::vector<int> breaks;
  std::optional<common::SysTime> last;
  void feed(std::string_view script, int every = 45, int length = 5) {
    for (char ch : script) {
      ++n;
      last = e.Minute(t0 + minutes(n), ch != 'i', ch == 'h', every, length);
      if (last) breaks.push_back(n);
    }
  }
};

TEST(EyesMinute, Table) {
  struct Case {
    const char* name;
    std::string script;
    int every;
    std::vector<int> want;
  } cases[] = {
      {"45 active minutes start a break", std::string(45, 'a'), 45, {45}},
      {"44 do not", std::string(44, 'a'), 45, {}},
      {"five inactive minutes reset the count", std::string(30, 'a') + "iiiii" + std::string(44, 'a'), 45, {}},
      {"four do not", std::string(30, 'a') + "iiii" + std::string(15, 'a'), 45, {49}},
      {"homework neither counts nor resets", std::string(30, 'a') + std::string(20, 'h') + std::string(15, 'a'),
       45, {65}},
      {"every 0 never gives a break", std::string(200, 'a'), 0, {}},
      {"every below 0 neither", std::string(200, 'a'), -3, {}},
  };
  for (const auto& c : cases) {
    Script r;
    r.feed(c.script, c.every);
    EXPECT_EQ(r.breaks, c.want) << c.name;
  }
}

TEST(EyesMinute, BreakRunsItsLengthThenCountsAfresh) {
  Script r;
  r.feed(std::string(45, 'a'));
  ASSERT_TRUE(r.last);
  EXPECT_EQ(*r.last, t0 + minutes(45 + 5));
  r.feed("aaaa");  // minutes 46-49 are inside the break: the same end
  EXPECT_EQ(r.breaks, (std::vector<int>{45, 46, 47, 48, 49}));
  r.breaks.clear();
  r.feed(std::string(44, 'a'));  // minute 50 ends it and is the first of the next stretch
  EXPECT_EQ(r.breaks, std::vector<int>{});
  r.feed("a");
  EXPECT_EQ(r.breaks, std::vector<int>{94});
}

TEST(EyesMinute, CancelForgetsCountAndBreak) {
  Script r;
  r.feed(std::string(45, 'a'));
  r.e.Cancel();
  r.breaks.clear();
  r.feed(std::string(44, 'a'));
  EXPECT_EQ(r.breaks, std::vector<int>{});
}

TEST(BreakSecs, FiveSecondsOrLessIsNotShown) {
  const auto end = t0 + minutes(5);
  EXPECT_EQ(BreakSecs(t0, end), 300);
  EXPECT_EQ(BreakSecs(end - seconds(6), end), 6);
  EXPECT_EQ(BreakSecs(end - std::chrono::milliseconds(5999), end), std::nullopt);  // truncated to 5
  EXPECT_EQ(BreakSecs(end - seconds(5), end), std::nullopt);
  EXPECT_EQ(BreakSecs(end + seconds(1), end), std::nullopt);
}

}  // namespace
}  // namespace velmora::comfort
