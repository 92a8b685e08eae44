#pragma once
// Processes as the model's service manager sees them: a detached start, and a liveness test
// that a recycled process id cannot fool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/result.h"

namespace velmora::platform::scm::detail {

struct Spawned {
  int pid = 0;
  uint64_t startTime = 0;  // from /proc/<pid>/stat, to tell a recycled pid apart
};

// Runs program with args in a new session, as a grandchild so it is nobody's child: standard
// input from /dev/null, output and errors appended to outFile, the caller's environment with
// extraEnv ("NAME=value") replacing same-named variables, signals reset. The new process waits
// before executing the program until beforeExec (run here with its pid and start time) has
// returned: an error there ends it unexecuted. Returns once the program has been executed (or
// with the reason it could not be).
common::Result<Spawned> SpawnDetached(const std::filesystem::path& program,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::string>& extraEnv,
                                      const std::filesystem::path& outFile,
                                      const std::function<common::Error(const Spawned&)>& beforeExec);

// The start time of a live (not zombie) process, or nothing when it is gone.
std::optional<uint64_t> ProcessStartTime(int pid);

// True when pid is still the process that had startTime.
bool Alive(int pid, uint64_t startTime);

}  // namespace velmora::platform::scm::detail
