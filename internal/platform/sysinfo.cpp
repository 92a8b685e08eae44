/*
 * Answers with a constant version, and with a name from the registry or else from gethostname.
 */
#include "internal/platform/sysinfo.h"

#include <unistd.h>

#include <climits>

#include "internal/platform/registry.h"

namespace velmora::platform {

OSVersion KernelVersion() {
  return kModelOSVersion;
}

std::string HostName() {
  if (auto reg = OpenRegistry()) {
    auto name = (*reg)->GetString(Hive::LocalMachine, kComputerNameKey, "ComputerName");
    if (name && !name->empty()) return *name;
  }
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the name is always terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace velmora::platform
