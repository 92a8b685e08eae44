/*
 * Points VELMORA_ROOT at a scratch directory named after the process id and exercises the
 * explicit-account calls there: one test checks that a blob is tied to its uid, the other that
 * processes racing to create the same secret all end up with one.
 */
#include "internal/platform/dpapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

using namespace velmora::platform;

TEST(Dpapi, BlobOpensOnlyForItsAccount) {
  auto dir = std::filesystem::temp_directory_path() / ("dpapi-" + std::to_string(::getpid()));
  ::setenv("VELMORA_ROOT", dir.c_str(), 1);
  auto blob = ProtectFor(1001, "key material");
  ASSERT_TRUE(blob) << blob.error().Text();
  EXPECT_EQ(*UnprotectFor(1001, *blob), "key material");
  EXPECT_FALSE(UnprotectFor(1002, *blob));
  // Re-labelling the blob for another account does not help: the account is authenticated.
  std::string relabelled = *blob;
  // Bytes 4 to 7 hold the uid, high byte first: 1001 is 0x3E9 and 1002 is 0x3EA, so changing the
  // last one is enough.
  relabelled[7] = char(uint8_t(1002 & 0xff));
  // Gives 1002 a secret, so the next call fails on decryption and not for lack of one.
  ASSERT_TRUE(ProtectFor(1002, "x"));
  EXPECT_FALSE(UnprotectFor(1002, relabelled));
  EXPECT_FALSE(UnprotectFor(1001, blob->substr(0, 20)));
  std::filesystem::remove_all(dir);
  ::unsetenv("VELMORA_ROOT");
}

TEST(Dpapi, ConcurrentFirstUseAgreesOnOneSecret) {
  auto dir = std::filesystem::temp_directory_path() / ("dpapi-race-" + std::to_string(::getpid()));
  ::setenv("VELMORA_ROOT", dir.c_str(), 1);
  constexpr int kProcs = 6;
  pid_t pids[kProcs];
  for (int i = 0; i < kProcs; ++i) {
    pids[i] = ::fork();
    if (pids[i] == 0) {
      auto blob = ProtectFor(1003, "x");
      // Every racer must succeed, and its blob must open with the secret that won.
      ::_exit(blob && UnprotectFor(1003, *blob) ? 0 : 1);
    }
  }
  for (pid_t p : pids) {
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::filesystem::remove_all(dir);
  ::unsetenv("VELMORA_ROOT");
}
