#pragma once
// SQLite failures as error values, with the engine's own message.
#include <sqlite3.h>

#include <string>

#include "internal/common/error.h"

namespace velmora::store {

inline common::Error SqliteError(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return common::Error::New(msg + " (" + std::to_string(rc) + ")");
}

}  // namespace velmora::store
