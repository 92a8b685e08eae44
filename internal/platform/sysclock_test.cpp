/*
 * Checks the offset file, its modes and the wall clock against a temporary root. The first test
 * sets offsets, so it needs to run as root.
 */
#include "internal/platform/sysclock.h"

#include <sys/stat.h>

#include <fstream>

#include "internal/platform/testroot.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using SysClockTest = testing::TempRoot;

TEST_F(SysClockTest, OffsetMovesTheWallClockOnly) {
  ASSERT_EQ(*ClockOffset(), 0s);
  ASSERT_FALSE(SetClockOffset(86400s));
  EXPECT_EQ(*ClockOffset(), 86400s);
  struct stat st{};
  ASSERT_EQ(::stat(ClockOffsetPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // every account reads the time
  ASSERT_EQ(::stat(ClockOffsetPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ModelWallClock wall;
  const auto d = wall.Now() - std::chrono::system_clock::now();
  // The two clocks are read at slightly different instants, hence a second of margin each way.
  EXPECT_GT(d, 86399s);
  EXPECT_LT(d, 86401s);
  ASSERT_FALSE(SetClockOffset(-60s));
  EXPECT_EQ(*ClockOffset(), -60s);
  // 2^40 is about 1.1 million million seconds, beyond the limit of 3162240000.
  EXPECT_FALSE(SetClockOffset(std::chrono::seconds(int64_t(1) << 40)).ok());
}

TEST_F(SysClockTest, DamagedOffsetIsAnErrorForToolsAndNothingForTheClock) {
  std::filesystem::create_directories(ClockOffsetPath().parent_path());
  for (std::string bad : {"", "abc", "12 34", "99999999999999999999"}) {
    std::ofstream(ClockOffsetPath()) << bad;
    EXPECT_FALSE(ClockOffset().ok()) << bad;
    // A new clock for each text: one kept across the loop could answer from its 200 ms cache
    // without reading the file.
    ModelWallClock wall;
    EXPECT_LT(std::chrono::abs(wall.Now() - std::chrono::system_clock::now()), 5s);
  }
}

}  // namespace
}  // namespace velmora::platform
