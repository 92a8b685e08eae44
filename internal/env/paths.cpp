/*
 * Joins file names onto the host's mapping of the fixed Windows data directory, computed on each
 * call.
 */
#include "internal/env/paths.h"

#include "internal/platform/root.h"

namespace velmora::env {

std::filesystem::path DataDir() {
  return platform::HostPath(kDataDirPath);
}

std::filesystem::path DataFile(std::string_view name) {
  return DataDir() / std::filesystem::path(name);
}

}  // namespace velmora::env
