#pragma once
// The model's machine table file ($ROOT/model/machine.db): accounts and sessions.
#include <memory>

#include "internal/common/result.h"
#include "internal/platform/registry_db.h"

namespace velmora::platform::detail {

common::Result<std::shared_ptr<Conn>> MachineDb();

}  // namespace velmora::platform::detail
