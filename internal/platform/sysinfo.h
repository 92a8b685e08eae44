#pragma once
// What the machine says about itself for enrollment: its computer name and the kernel's
// version numbers. The model reports a fixed Windows 10 22H2 version (10.0.19045) and takes the
// computer name from the registry value Windows keeps it in
// (HKLM "SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName", "ComputerName"), falling
// back to the host's own name.
#include <cstdint>
#include <string>

namespace velmora::platform {

struct OSVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

inline constexpr OSVersion kModelOSVersion{10, 0, 19045};
inline constexpr const char* kComputerNameKey =
    "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

// The kernel's version call (RtlGetVersion on Windows).
OSVersion KernelVersion();
// The computer's host name; empty when none can be found.
std::string HostName();

}  // namespace velmora::platform
