#pragma once
// The encrypted store of the data directory, as opened by the service, the watchdog and the
// short command-line runs (several at once: the database does the locking).
#include <memory>

#include "internal/common/result.h"
#include "internal/store/store.h"

namespace velmora::env {

// The machine key from "key.bin" (made on first use), then "agent.db" opened with it.
common::Result<std::unique_ptr<store::Store>> OpenStore();

}  // namespace velmora::env
