#include "internal/platform/root.h"

#include <gtest/gtest.h>
#include <stdlib.h>

using namespace velmora::platform;

TEST(Root, DrivePathsMapBothWays) {
  ::setenv("VELMORA_ROOT", "/tmp/m", 1);
  EXPECT_EQ(HostPath("C:\\ProgramData\\Velmora"), "/tmp/m/drive_c/ProgramData/Velmora");
  EXPECT_EQ(HostPath("d:\\x\\\\y\\"), "/tmp/m/drive_d/x/y");
  EXPECT_EQ(HostPath("C:\\a\\..\\..\\etc"), "");
  EXPECT_EQ(WindowsPath("/tmp/m/drive_c/ProgramData/Velmora/agent.db"), "C:\\ProgramData\\Velmora\\agent.db");
  EXPECT_EQ(WindowsPath("/tmp/m/drive_c"), "C:\\");
  EXPECT_EQ(WindowsPath("/usr/bin/x"), "/usr/bin/x");
  ::unsetenv("VELMORA_ROOT");
  EXPECT_EQ(Root(), "/var/lib/velmora-machine");
}
