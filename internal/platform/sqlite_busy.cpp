/*
 * Repeats a statement at short intervals while SQLite reports the database busy.
 */
#include "internal/platform/sqlite_busy.h"

#include <thread>

namespace velmora::platform {

int ExecWhileBusy(sqlite3* db, const char* sql, std::chrono::milliseconds wait,
                  int (*row)(void*, int, char**, char**), void* arg) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int rc = sqlite3_exec(db, sql, row, arg, nullptr);
    // The mask keeps the primary code: SQLITE_BUSY_RECOVERY, 261, gives 5. The deadline is tested
    // after a run, so sql runs once even with a zero wait.
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmora::platform
