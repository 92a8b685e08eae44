#pragma once
// The service-host wrapper: runs the program's body as its own task, answers the service
// controls and reports the service's states.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "internal/common/error.h"
#include "internal/winsvc/control.h"
#include "internal/winsvc/notification.h"

namespace velmora::winsvc {

struct Hooks {
  // The body; returns no error on a clean end. Its notifications queue stays valid for as long
  // as it runs, even past the end of Run.
  std::function<common::Error(std::stop_token, NotificationQueue&)> Main;
  // Optional; called with "stop" or "shutdown" before the body is cancelled.
  std::function<void(std::string_view)> OnStop;
};

struct Options {
  // How long a stop waits for the body to return before the service ends anyway.
  std::chrono::milliseconds stopWait = std::chrono::seconds(20);
};

struct Outcome {
  uint32_t exitCode = 0;      // the service's exit code, as reported with the stopped state
  common::Error err;          // the body's error, or why the service could not run at all
  bool mainReturned = false;  // false when the body was still running at the end
};

// Runs one service run over src; returns when the service has stopped.
Outcome Run(ControlSource& src, Hooks hooks, Options opts = {});

}  // namespace velmora::winsvc
