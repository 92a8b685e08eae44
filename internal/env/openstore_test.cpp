/*
 * Opens the real store under a temporary root and checks how the key file and the database depend
 * on each other: values survive a reopening with the same key, become unreadable with a new one,
 * and a damaged key file prevents the opening.
 */
#include "internal/env/openstore.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/env/paths.h"
#include "internal/platform/testroot.h"

namespace velmora::env {
namespace {

class OpenStoreTest : public platform::testing::TempRoot {};

TEST_F(OpenStoreTest, KeepsKeyAndDatabaseInTheDataDirectory) {
  {
    // The inner scope destroys the first store, so the value read later comes from disk.
    auto st = OpenStore();
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE((*st)->Put("identity", "{\"device_id\":\"dev-42\"}").ok());
  }
  EXPECT_TRUE(std::filesystem::exists(DataFile("key.bin")));
  EXPECT_TRUE(std::filesystem::exists(DataFile("agent.db")));
  // A second opener (another process in real life) reads what the first wrote.
  auto again = OpenStore();
  ASSERT_TRUE(again) << again.error().Text();
  auto got = (*again)->Get("identity");
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.value, "{\"device_id\":\"dev-42\"}");
}

TEST_F(OpenStoreTest, NewMachineKeyMakesOldValuesUnreadable) {
  {
    auto st = OpenStore();
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Put("identity", "x").ok());
  }
  // The next opening makes another key. It still succeeds, and the mismatch shows up when the old
  // value is read.
  std::filesystem::remove(DataFile("key.bin"));
  auto st = OpenStore();
  ASSERT_TRUE(st) << st.error().Text();
  auto got = (*st)->Get("identity");
  EXPECT_TRUE(got.err.Is(store::kErrUnreadable));
  EXPECT_FALSE(got.found);
}

TEST_F(OpenStoreTest, UnreadableKeyFileStopsTheOpening) {
  std::filesystem::create_directories(DataDir());
  // A damaged key file must give an error and not be replaced, since a new key would lose the
  // stored values.
  std::ofstream(DataFile("key.bin")) << "not a protected blob";
  auto st = OpenStore();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("clé illisible (")) << st.error().Text();
}

}  // namespace
}  // namespace velmora::env
