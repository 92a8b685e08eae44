#pragma once
// Shared SQLite files opened for the first time by several processes at once (the service and
// the watchdog at first start, two programs of the machine model) can meet SQLITE_BUSY at once,
// without the busy handler: SQLite will not wait where waiting could deadlock (switching to WAL,
// reading a log another connection is still setting up). Those setup steps are tried again.
#include <sqlite3.h>

#include <chrono>

namespace velmora::platform {

// Runs sql like sqlite3_exec (row callback optional) and, while it fails with SQLITE_BUSY, runs
// it again every 10 ms for at most `wait`. Returns SQLite's last result code.
int ExecWhileBusy(sqlite3* db, const char* sql, std::chrono::milliseconds wait,
                  int (*row)(void*, int, char**, char**) = nullptr, void* arg = nullptr);

}  // namespace velmora::platform
