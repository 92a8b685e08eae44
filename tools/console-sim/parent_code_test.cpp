/*
 * Checks the modes of the stored secret and its folder, then the codes for steps around a fixed
 * instant.
 */
#include "tools/console-sim/parent_code.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/common/rfc3339.h"
#include "internal/unlock/code.h"

namespace velmora::consolesim {
namespace {

TEST(ParentCode, SecretKeptPrivateAndCodesOfEachStep) {
  auto dir = std::filesystem::temp_directory_path() / ("vlm-pc-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string secret = "12345678901234567890";
  ASSERT_FALSE(SaveParentSecret(dir, "dev-01", secret));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "secrets" / "dev-01.totp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // 1111111109 is 29 seconds into step 37037036, so rounding up instead of down would change the
  // code.
  const auto at = common::SysTime{} + std::chrono::seconds(1111111109);
  // A literal value, since comparing with unlock::code alone would miss a mistake inside that
  // function.
  EXPECT_EQ(*ParentCode(dir, "dev-01", at, 0), "081804");
  EXPECT_EQ(*ParentCode(dir, "dev-01", at, 1), unlock::code(secret, 1111111109 / 30 + 1));
  EXPECT_EQ(*ParentCode(dir, "dev-01", at, -2), unlock::code(secret, 1111111109 / 30 - 2));
  // "dev-02" has no stored secret; "../dev-01" is refused as an ID.
  EXPECT_FALSE(ParentCode(dir, "dev-02", at, 0).ok());
  EXPECT_FALSE(ParentCode(dir, "../dev-01", at, 0).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::consolesim
