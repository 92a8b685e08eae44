#pragma once
// The data directory must be genuine before anything is stored in it: a plain directory, not a
// link, owned by the system or the administrators, readable by nobody else. Anything else found
// at its place is moved aside (never read nor deleted) and a fresh directory is made.
#include <filesystem>
#include <functional>

#include "internal/common/clock.h"
#include "internal/common/error.h"

namespace velmora::env {

// The owner of the data directory is still not trusted after it was made and protected.
extern const common::Error kErrDataDirOwner;

// Moves a path to a new name that must not exist yet. Replaceable so that a test can make the
// move fail where the file system would not refuse it.
using RenameFn =
    std::function<common::Error(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Makes sure the data directory exists, is genuine and is protected. The clock dates the name
// given to a suspect directory moved aside ("Velmora.suspect-YYYYMMDD-hhmmss", local time).
common::Error EnsureDataDir(const common::WallClock& clock = common::SystemWall(),
                            const RenameFn& rename = {});

// The suffix of a suspect directory's new name for that time, in local time: "20261215-060607".
std::string SuspectSuffix(common::SysTime t);

}  // namespace velmora::env
