#pragma once
// The machine's system time: the wall clock that a child or an administrator can set, as one
// offset from the host's real clock shared by every agent program on the machine. The
// monotonic clock is never moved (on Windows too, setting the time leaves it alone).
//
// The offset lives in $ROOT/sysclock/offset as signed decimal seconds: readable by every
// account (any program reads the time; the folder is 0755 whatever the rest of the model
// allows), written only by root, which stands for LocalSystem and
// the Administrators (the right to change the system time), and replaced by rename so that a
// reader never sees half a value.
#include <chrono>
#include <filesystem>
#include <mutex>

#include "internal/common/clock.h"
#include "internal/common/result.h"

namespace velmora::platform {

extern const common::Error kErrClockDenied;  // "horloge système : réservé aux administrateurs"

std::filesystem::path ClockOffsetPath();
// The current offset; a missing file is 0. A damaged file is an error for the operator's
// tools, and 0 for the wall clock below (the host's time is the best guess left).
common::Result<std::chrono::seconds> ClockOffset();
// Sets, shifts or clears the offset; root only.
common::Error SetClockOffset(std::chrono::seconds offset);

// The system time as agent programs read it: the host's clock plus the model's offset. The
// offset is read again at most every 200 ms, so a change reaches a running program at once
// for all practical purposes without a file read on every call.
class ModelWallClock final : public common::WallClock {
 public:
  common::SysTime Now() const override;

 private:
  mutable std::mutex mu_;
  mutable std::chrono::steady_clock::time_point readAt_{};
  mutable std::chrono::seconds offset_{0};
};

// The shared instance, for wiring.
const common::WallClock& ModelWall();

}  // namespace velmora::platform
