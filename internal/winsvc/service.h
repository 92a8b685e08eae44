#pragma once
// Running as a service of the (model's) service control manager.
#include <optional>
#include <string>
#include <string_view>

#include "internal/winsvc/wrapper.h"

namespace velmora::winsvc {

// The service name when the service control manager started this process, else nothing.
std::optional<std::string> StartedByManager();

// Connects to the manager as the service `name` and runs the wrapper; returns when the service
// has stopped. Outcome.err holds the connection failure when the manager could not be reached.
Outcome RunService(std::string_view name, Hooks hooks, Options opts = {});

}  // namespace velmora::winsvc
