#pragma once
// The list task's schedule: a first synchronisation shortly after start, a retry 10 minutes
// after a failure, and otherwise one run a night at a random moment between 01:00 and 05:00
// local time, so that every PC does not ask the console at once.
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "internal/common/clock.h"
#include "internal/common/log.h"
#include "internal/common/result.h"
#include "internal/listsync/sync.h"
#include "internal/policy/effective_zone.h"

namespace velmora::listsync {

// 01:00 of now's local date plus r × 4 hours when that is after now, else the same moment of
// the next local date. r is in [0, 1].
common::SysTime NextNightly(common::SysTime now, const policy::Zone& zone, double r);

struct LoopDeps {
  std::function<common::Result<SyncResult>(std::stop_token)> sync;
  // Called after a bundle changed (the service reloads its lists, forced).
  std::function<void(const SyncResult&)> changed;
  // Removes the superseded folders, keeping the new one.
  std::function<void(const std::filesystem::path& keep)> prune;
  // The local time of the service: an instant and its zone.
  std::function<std::pair<common::SysTime, policy::Zone>()> now;
  // A fresh uniform fraction in [0, 1).
  std::function<double()> fraction;
  // Waits d; false when the task is to stop (the wait ends early then).
  std::function<bool(std::chrono::seconds d, std::stop_token)> wait;
  std::shared_ptr<common::Logger> log;
};

inline constexpr std::chrono::seconds kFirstDelay{30};
inline constexpr std::chrono::seconds kRetryDelay{600};
inline constexpr std::chrono::seconds kPruneDelay{120};

// Runs until stop; every wait goes through deps.wait.
void RunLoop(const LoopDeps& deps, std::stop_token stop);

// A wait on the real clock that ends early on stop.
bool SleepFor(std::chrono::seconds d, std::stop_token stop);

}  // namespace velmora::listsync
