#pragma once
// Window mode of the interface: "window VIEW key=value...". Until the child's windows exist,
// a window process is a placeholder that says so in its log and stays up as a window would:
// until it is killed, until the tray that started it is gone, or, for an overlay, until its
// countdown has run out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/log.h"

namespace velmora::ui {

struct WindowArgs {
  std::string view;
  std::map<std::string, std::string> args;  // split at the first "="; words without one ignored
  std::optional<uint32_t> ppid;             // "ppid", when it is a process id
};

// The words after "window". No view: nothing.
std::optional<WindowArgs> ParseWindowArgs(const std::vector<std::string>& words);

// How long an overlay's placeholder stays: "secs" (clamped to 0..86400; 0 when unreadable),
// 5 seconds more for "overlay-end". Dialogs: none.
std::optional<std::chrono::seconds> PlaceholderLife(const WindowArgs& w);

struct PlaceholderDeps {
  std::function<bool(uint32_t)> parentAlive;
  std::function<void(std::chrono::milliseconds)> sleep;
  const common::MonoClock* mono = nullptr;
};

// Logs the warning and waits; returns the exit code (0).
int RunPlaceholder(const WindowArgs& w, common::Logger& log, const PlaceholderDeps& d);

// kill(pid, 0): the process exists.
bool ProcessAlive(uint32_t pid);

}  // namespace velmora::ui
