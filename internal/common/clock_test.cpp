#include "internal/common/clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velmora::common {
namespace {

using namespace std::chrono_literals;

#ifndef CLONE_NEWTIME
#define CLONE_NEWTIME 0x00000080
#endif

constexpr int kSkip = 77;

// In a time namespace whose boot-time clock is one day ahead of its monotonic clock: what a
// PC that slept through a night sees. The system's monotonic clock must include that day.
int childSeesTheNight() {
  if (::unshare(CLONE_NEWTIME) != 0) return kSkip;
  int fd = ::open("/proc/self/timens_offsets", O_WRONLY);
  if (fd < 0) return kSkip;
  const char* offsets = "boottime 86400 0\n";
  bool ok = ::write(fd, offsets, std::strlen(offsets)) == ssize_t(std::strlen(offsets));
  ::close(fd);
  if (!ok) return kSkip;
  // The namespace applies to children made after unshare.
  pid_t pid = ::fork();
  if (pid < 0) return kSkip;
  if (pid == 0) {
    auto gap = SystemMono().Now() - std::chrono::steady_clock::now();
    ::_exit(gap > 86390s && gap < 86410s ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 2;
  return WEXITSTATUS(status);
}

TEST(SystemMono, CountsSuspendedTime) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(childSeesTheNight());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "espaces de temps indisponibles (root et Linux 5.6 nécessaires)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "l'horloge monotone du système ignore le temps de veille";
}

TEST(SystemMono, MovesForward) {
  auto a = SystemMono().Now();
  auto b = SystemMono().Now();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace velmora::common
