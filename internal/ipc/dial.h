#pragma once
// Opening the service's pipe from a client. Before anything is written the client proves that
// the pipe belongs to the service: a process of the child could otherwise create a pipe of
// the same name and pretend to be it.
#include <chrono>
#include <string_view>

#include "internal/common/result.h"
#include "internal/platform/pipe.h"

namespace velmora::ipc {

inline constexpr std::string_view kPipeName = "\\\\.\\pipe\\velmora";

// Opens the pipe (3 seconds at most) and checks its owner.
common::Result<platform::PipeConn> Dial(std::string_view name = kPipeName);
// The owner check alone: LocalSystem or the Administrators group.
common::Error ServerIsSystem(const platform::PipeConn& conn);

}  // namespace velmora::ipc
