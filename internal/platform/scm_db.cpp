/*
 * Keeps the service table in an SQLite database under the model root and turns its rows into
 * structures the rest of the manager can use. A caller first gets the shared connection from
 * ServicesDb and holds its mutex, then reads a row with LoadRow, which reports what was last
 * written. RefreshRow compares that row with the real process and corrects the table when the two
 * disagree. A caller that needs the true state must therefore pass what it loaded through
 * RefreshRow and go on with the row it returns.
 */
#include "internal/platform/scm_db.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/common/json.h"
#include "internal/platform/root.h"
#include "internal/platform/scm_proc.h"

namespace velmora::platform::scm::detail {

using common::Error;
using common::Result;
using platform::detail::Db;

namespace {

// The defaults describe a new service: demand start (3), stopped (1), no process. NOCASE on the
// key makes both uniqueness and lookup by name ignore ASCII case, so "VELMORA" collides with
// "velmora".
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS services(
  name TEXT PRIMARY KEY COLLATE NOCASE,
  program TEXT NOT NULL,
  args TEXT NOT NULL DEFAULT '[]',
  start_type INTEGER NOT NULL DEFAULT 3,
  description TEXT NOT NULL DEFAULT '',
  sddl TEXT NOT NULL DEFAULT '',
  recovery TEXT NOT NULL DEFAULT '{}',
  state INTEGER NOT NULL DEFAULT 1,
  accepted INTEGER NOT NULL DEFAULT 0,
  exit_code INTEGER NOT NULL DEFAULT 0,
  pid INTEGER NOT NULL DEFAULT 0,
  pid_start INTEGER NOT NULL DEFAULT 0,
  registered INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0);
)";

// Appends to r as it goes and stops at the first action that does not decode, so the actions
// before it stay in r even when an error is returned.
Error decodeRecovery(const common::Json& j, Recovery& r) {
  common::ObjReader o(j);
  o.Get("reset_period_sec", r.resetPeriodSec);
  o.Get("non_crash_failures", r.onNonCrashFailures);
  if (j.is_object() && j.contains("actions") && j["actions"].is_array()) {
    for (const auto& a : j["actions"]) {
      FailureAction fa;
      uint32_t type = 0;
      common::ObjReader ar(a);
      ar.Get("type", type);
      ar.Get("delay_ms", fa.delayMs);
      if (ar.err()) return ar.err();
      fa.type = FailureAction::Type(type);
      r.actions.push_back(fa);
    }
  }
  return o.err();
}

}  // namespace

Result<std::shared_ptr<platform::detail::Conn>> ServicesDb() {
  auto file = Root() / "model" / "services.db";
  // Made before SQLite sees it: the table says what runs as LocalSystem, so only root may
  // read or change it (the shared opener would leave it writable by everyone).
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // O_EXCL makes this a creation or nothing: on later calls the file exists, the open fails and
  // its mode is left alone. The descriptor has no other use and is closed at once.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  auto conn = platform::detail::SharedConn(file, kSchema);
  if (!conn) return Error::Wrap("gestionnaire de services", conn.error());
  return conn;
}

// An unknown name is an empty optional, not an error; errors are kept for the database itself.
Result<std::optional<Row>> LoadRow(Db& db, std::string_view name) {
  auto st = db.Prepare(
      "SELECT name, program, args, start_type, description, sddl, recovery, state, accepted, exit_code, pid, "
      "pid_start, registered, deleted FROM services WHERE name = ?");
  if (!st) return st.error();
  st->Bind(1, name);
  auto has = st->Step();
  if (!has) return has.error();
  if (!*has) return std::optional<Row>{};
  Row r;
  // Column numbers count from 0 in the order of the SELECT list, while bound parameters count from
  // 1. A column added in the middle of the list shifts the numbers below.
  r.cfg.name = st->Text(0);
  r.cfg.program = st->Text(1);
  // Text that is not a JSON array gives no arguments, and elements that are not strings are
  // skipped; the row still loads.
  if (auto args = common::ParseJson(st->Text(2)); args && args->is_array())
    for (const auto& a : *args)
      if (a.is_string()) r.cfg.args.push_back(a.get<std::string>());
  r.cfg.startType = StartType(st->Int(3));
  r.cfg.description = st->Text(4);
  r.cfg.securityDescriptor = st->Text(5);
  // A recovery text that does not decode must not make the service unreadable, so the result is
  // dropped and what was decoded is kept.
  if (auto rec = common::ParseJson(st->Text(6)); rec) (void)decodeRecovery(*rec, r.cfg.recovery);
  r.status.state = State(st->Int(7));
  r.status.accepted = uint32_t(st->Int(8));
  r.status.exitCode = uint32_t(st->Int(9));
  r.status.pid = int(st->Int(10));
  r.pidStart = uint64_t(st->Int(11));
  r.registered = st->Int(12) != 0;
  r.deleted = st->Int(13) != 0;
  return std::optional<Row>(std::move(r));
}

Result<std::optional<Row>> RefreshRow(Db& db, Row row) {
  // Start pending with pid 0 is a start whose process is not recorded yet. Without this exception
  // it would be taken for dead and set back to stopped.
  bool starting = row.status.state == State::StartPending && row.status.pid == 0;
  bool gone = !starting && (row.status.pid == 0 || !Alive(row.status.pid, row.pidStart));
  if (row.status.state != State::Stopped && gone) {
    // Died without reporting it had stopped. The row was read before the process ended: its
    // last report ("stopped", with its exit code) may have landed since, and must win.
    auto up = db.Prepare(
        "UPDATE services SET state = 1, accepted = 0, exit_code = ?, registered = 0 WHERE name = ? AND pid = "
        "? AND state <> 1");
    // For example, the row was read as running with pid 4242, then the service wrote stopped with
    // exit code 3 and ended. The update matches nothing because the state is already 1, and the
    // reload returns 3 instead of 1067. The pid condition likewise spares a newer instance.
    if (!up) return up.error();
    up->Bind(1, int64_t(kExitProcessAborted)).Bind(2, row.cfg.name).Bind(3, int64_t(row.status.pid));
    if (auto err = up->Run()) return err;
    auto again = LoadRow(db, row.cfg.name);
    if (!again) return again.error();
    if (!*again) return std::optional<Row>{};
    row = std::move(**again);
  }
  // Stopped alone is not enough: a service reports it while its process is still ending, and the
  // marked row stays until that process is gone.
  if (row.status.state == State::Stopped && row.deleted && gone) {
    auto del = db.Prepare("DELETE FROM services WHERE name = ?");
    if (!del) return del.error();
    del->Bind(1, row.cfg.name);
    if (auto err = del->Run()) return err;
    return std::optional<Row>{};
  }
  // Only the returned copy loses the pid. The table keeps it, as the test for a process still
  // ending needs it on the next refresh.
  if (row.status.state == State::Stopped) row.status.pid = 0;
  return std::optional<Row>(std::move(row));
}

}  // namespace velmora::platform::scm::detail
