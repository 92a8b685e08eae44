/*
 * Drives the window through an in-memory store: its edges, renewal, damaged values and a failed
 * write.
 */
#include "internal/uninstall/window.h"

#include <gtest/gtest.h>

#include "internal/common/rfc3339.h"
#include "internal/store/mem_kv.h"

namespace velmora::uninstall {
namespace {

using namespace std::chrono_literals;

TEST(Window, OpenForOneHourFromTheLastAuthorize) {
  store::MemKV kv;
  const auto t0 = *common::ParseRFC3339("2026-12-15T10:00:00Z");
  EXPECT_FALSE(Authorized(kv, t0));
  ASSERT_FALSE(Authorize(kv, t0));
  // 11:00:00Z on the same day, 3600 s after t0.
  EXPECT_EQ(kv.Get(kUntilKey).value, std::to_string(1797332400));
  EXPECT_TRUE(Authorized(kv, t0 + 3599s));
  EXPECT_FALSE(Authorized(kv, t0 + 3600s));
  ASSERT_FALSE(Authorize(kv, t0 + 30min));
  // The second call, at 10:30, moved the end to 11:30, so 11:01 is inside.
  EXPECT_TRUE(Authorized(kv, t0 + 61min));
  for (std::string bad : {"", "abc", "12x", " 1"}) {
    (void)kv.Put(kUntilKey, bad);
    EXPECT_FALSE(Authorized(kv, t0)) << bad;
  }
  kv.FailPut(common::Error::New("plein"));
  EXPECT_EQ(Authorize(kv, t0).Text(), "plein");
}

}  // namespace
}  // namespace velmora::uninstall
