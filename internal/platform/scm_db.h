#pragma once
// The services table of the model ($ROOT/model/services.db).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/common/result.h"
#include "internal/platform/registry_db.h"
#include "internal/platform/scm.h"

namespace velmora::platform::scm::detail {

struct Row {
  Config cfg;
  Status status;
  uint64_t pidStart = 0;
  bool registered = false;  // the running instance has connected to the manager
  bool deleted = false;     // marked for deletion, goes when stopped
};

// The shared connection; callers hold its mutex while they use it.
common::Result<std::shared_ptr<platform::detail::Conn>> ServicesDb();
// Reads a row (without looking at its process).
common::Result<std::optional<Row>> LoadRow(platform::detail::Db& db, std::string_view name);
// Brings a row up to date with its process: a dead process means stopped, and a stopped
// service marked for deletion goes. Returns the row, or nothing when it was deleted.
common::Result<std::optional<Row>> RefreshRow(platform::detail::Db& db, Row row);

}  // namespace velmora::platform::scm::detail
