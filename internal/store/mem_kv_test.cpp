#include "internal/store/mem_kv.h"

#include <gtest/gtest.h>

namespace velmora::store {
namespace {

TEST(MemKV, BehavesLikeTheStoreAndInjectsErrors) {
  MemKV kv;
  EXPECT_FALSE(kv.Get("a").found);
  ASSERT_FALSE(kv.Put("a", ""));
  auto [value, found, err] = kv.Get("a");
  EXPECT_TRUE(found);
  EXPECT_EQ(value, "");
  EXPECT_FALSE(err);
  EXPECT_FALSE(kv.Delete("missing"));

  const auto boom = common::Error::New("boom");
  kv.FailPut(boom);
  EXPECT_TRUE(kv.Put("a", "x").Is(boom));
  EXPECT_EQ(kv.Snapshot().at("a"), "");
  kv.FailGet(boom);
  auto got = kv.Get("a");
  EXPECT_FALSE(got.found);
  EXPECT_TRUE(got.err.Is(boom));
  kv.FailGet({});
  kv.FailDelete(boom);
  EXPECT_TRUE(kv.Delete("a").Is(boom));
  EXPECT_TRUE(kv.Get("a").found);
}

}  // namespace
}  // namespace velmora::store
