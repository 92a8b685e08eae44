#include "internal/platform/scm.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/common/json.h"
#include "internal/platform/accounts.h"
#include "internal/platform/broker_client.h"
#include "internal/platform/broker_json.h"
#include "internal/platform/root.h"
#include "internal/platform/scm_db.h"
#include "internal/platform/scm_proc.h"
#include "internal/platform/scm_wire.h"

namespace velmora::platform::scm {

using common::Error;
using common::Result;
using detail::Row;
using platform::detail::Db;

const Error kErrServiceDoesNotExist = Error::New("le service n'existe pas");
const Error kErrServiceExists = Error::New("le service existe déjà");
const Error kErrServiceAlreadyRunning = Error::New("le service est déjà démarré");
const Error kErrServiceNotActive = Error::New("le service n'est pas démarré");
const Error kErrServiceMarkedForDelete = Error::New("le service est marqué pour suppression");
const Error kErrServiceDisabled = Error::New("le service est désactivé");
const Error kErrServiceCannotAcceptCtrl =
    Error::New("le service ne peut pas accepter de contrôle pour l'instant");
const Error kErrInvalidServiceControl = Error::New("contrôle non valide pour ce service");
const Error kErrServiceRequestTimeout = Error::New("le service n'a pas répondu à temps");
const Error kErrInvalidServiceName = Error::New("nom de service invalide");
const Error kErrNotStartedByManager =
    Error::New("le programme n'a pas été démarré par le gestionnaire de services");

namespace {

using namespace std::chrono_literals;
constexpr auto kPoll = 20ms;
constexpr auto kStartTimeout = 30s;
constexpr auto kControlTimeout = 30s;

Error denyUnlessSystem() {
  return ::geteuid() == 0 ? Error{} : kErrAccessDenied;
}

// Runs fn with the table's connection held.
template <class F>
auto withDb(F&& fn) -> decltype(fn(std::declval<Db&>())) {
  auto conn = detail::ServicesDb();
  if (!conn) return conn.error();
  std::lock_guard lock((*conn)->mu);
  return fn(*(*conn)->db);
}

// The row brought up to date, or kErrServiceDoesNotExist.
Result<Row> current(Db& db, std::string_view name) {
  if (!ValidServiceName(name)) return kErrInvalidServiceName;
  auto row = detail::LoadRow(db, name);
  if (!row) return row.error();
  if (!*row) return kErrServiceDoesNotExist;
  auto fresh = detail::RefreshRow(db, std::move(**row));
  if (!fresh) return fresh.error();
  if (!*fresh) return kErrServiceDoesNotExist;
  return std::move(**fresh);
}

Error setColumn(std::string_view name, const char* column,
                const std::function<void(platform::detail::Stmt&)>& bind) {
  if (auto err = denyUnlessSystem()) return err;
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      auto row = current(db, name);
      if (!row) return row.error();
      if (row->deleted) return kErrServiceMarkedForDelete;
      auto st = db.Prepare(std::string("UPDATE services SET ") + column + " = ? WHERE name = ?");
      if (!st) return st.error();
      bind(*st);
      st->Bind(2, name);
      return st->Run();
    });
  });
}

uint32_t acceptBitFor(uint32_t control) {
  switch (control) {
    case kControlStop:
      return kAcceptStop;
    case kControlShutdown:
      return kAcceptShutdown;
    case kControlPowerEvent:
      return kAcceptPowerEvent;
    case kControlSessionChange:
      return kAcceptSessionChange;
  }
  return 0;
}

struct Sock {
  int fd = -1;
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

// One exchange on the control socket: our line out, the service's line back.
Result<ControlReply> exchange(const std::filesystem::path& path, const ControlMessage& msg) {
  auto fail = [](const char* what) {
    return Error::New(std::string("contrôle du service : ") + what + " : " + std::strerror(errno));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return Error::New("contrôle du service : chemin de socket trop long");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  Sock s;
  s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return fail("socket");
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("connexion");
  std::string line = EncodeControl(msg) + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(s.fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("envoi");
    off += size_t(n);
  }
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + kControlTimeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kErrServiceRequestTimeout;
    pollfd pfd{s.fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return kErrServiceRequestTimeout;
    char buf[256];
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("réception");
    if (n == 0) return Error::New("contrôle du service : connexion fermée sans réponse");
    reply.append(buf, size_t(n));
    if (auto nl = reply.find('\n'); nl != std::string::npos) return DecodeReply(reply.substr(0, nl));
    if (reply.size() > kMaxWireLine) return Error::New("contrôle du service : réponse trop longue");
  }
}

}  // namespace

bool ValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path ControlSocketPath(std::string_view name) {
  return Root() / "run" / "svc" / (std::string(name) + ".sock");
}

Error Create(std::string_view name, std::string_view program, const std::vector<std::string>& args) {
  if (broker::Remote())
    return broker::Call("scm.create", {{"service", std::string(name)}, {"program", std::string(program)}, {"args", args}})
        .error();
  if (!ValidServiceName(name)) return kErrInvalidServiceName;
  if (program.empty()) return Error::New("création du service : programme absent");
  if (auto err = denyUnlessSystem()) return err;
  common::Json a = common::Json::array();
  for (const auto& x : args) a.push_back(x);
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      auto row = detail::LoadRow(db, name);
      if (!row) return row.error();
      if (*row) {
        auto fresh = detail::RefreshRow(db, std::move(**row));
        if (!fresh) return fresh.error();
        if (*fresh) return (*fresh)->deleted ? kErrServiceMarkedForDelete : kErrServiceExists;
      }
      auto st = db.Prepare("INSERT INTO services(name, program, args) VALUES(?, ?, ?)");
      if (!st) return st.error();
      st->Bind(1, name).Bind(2, program).Bind(3, common::DumpJson(a));
      return st->Run();
    });
  });
}

Error SetStartType(std::string_view name, StartType type) {
  if (broker::Remote())
    return broker::Call("scm.setstart", {{"service", std::string(name)}, {"start_type", uint32_t(type)}}).error();
  if (type != StartType::Auto && type != StartType::Demand && type != StartType::Disabled)
    return Error::New("type de démarrage invalide");
  return setColumn(name, "start_type", [&](platform::detail::Stmt& st) { st.Bind(1, int64_t(type)); });
}

Error SetDescription(std::string_view name, std::string_view text) {
  if (broker::Remote())
    return broker::Call("scm.setdesc", {{"service", std::string(name)}, {"text", std::string(text)}}).error();
  return setColumn(name, "description", [&](platform::detail::Stmt& st) { st.Bind(1, text); });
}

Error SetSecurityDescriptor(std::string_view name, std::string_view sddl) {
  if (broker::Remote())
    return broker::Call("scm.setsddl", {{"service", std::string(name)}, {"sddl", std::string(sddl)}}).error();
  return setColumn(name, "sddl", [&](platform::detail::Stmt& st) { st.Bind(1, sddl); });
}

Error SetRecovery(std::string_view name, const Recovery& recovery) {
  if (broker::Remote())
    return broker::Call("scm.setrecovery", {{"service", std::string(name)}, {"recovery", broker::ToJson(recovery)}})
        .error();
  common::Json acts = common::Json::array();
  for (const auto& a : recovery.actions)
    acts.push_back({{"type", uint32_t(a.type)}, {"delay_ms", a.delayMs}});
  common::Json j = {{"reset_period_sec", recovery.resetPeriodSec},
                    {"actions", acts},
                    {"non_crash_failures", recovery.onNonCrashFailures}};
  std::string text = common::DumpJson(j);
  return setColumn(name, "recovery", [&](platform::detail::Stmt& st) { st.Bind(1, text); });
}

Result<Config> QueryConfig(std::string_view name) {
  if (broker::Remote()) {
    auto r = broker::Call("scm.config", {{"service", std::string(name)}});
    if (!r) return r.error();
    return broker::ConfigFrom(*r);
  }
  return withDb([&](Db& db) -> Result<Config> {
    auto row = current(db, name);
    if (!row) return row.error();
    return row->cfg;
  });
}

Result<Status> Query(std::string_view name) {
  if (broker::Remote()) {
    auto r = broker::Call("scm.query", {{"service", std::string(name)}});
    if (!r) return r.error();
    return broker::StatusFrom(*r);
  }
  return withDb([&](Db& db) -> Result<Status> {
    auto row = current(db, name);
    if (!row) return row.error();
    return row->status;
  });
}

Result<std::vector<Entry>> List() {
  if (broker::Remote()) {
    auto r = broker::Call("scm.list", common::Json::object());
    if (!r) return r.error();
    return broker::ListFrom<Entry>(*r, [](const common::Json& j) -> Result<Entry> {
      Entry e;
      common::ObjReader o(j);
      o.Get("name", e.name);
      o.Get("program", e.program);
      if (o.err()) return o.err();
      auto it = j.find("status");
      if (it == j.end()) return common::JsonTypeError("status");
      auto st = broker::StatusFrom(*it);
      if (!st) return st.error();
      e.status = *st;
      return e;
    });
  }
  return withDb([&](Db& db) -> Result<std::vector<Entry>> {
    std::vector<std::string> names;
    {
      auto st = db.Prepare("SELECT name FROM services ORDER BY name COLLATE NOCASE");
      if (!st) return st.error();
      for (;;) {
        auto has = st->Step();
        if (!has) return has.error();
        if (!*has) break;
        names.push_back(st->Text(0));
      }
    }
    std::vector<Entry> out;
    for (const auto& n : names) {
      auto row = current(db, n);
      if (!row) {
        if (row.error().Is(kErrServiceDoesNotExist)) continue;
        return row.error();
      }
      out.push_back(Entry{row->cfg.name, row->cfg.program, row->status});
    }
    return out;
  });
}

Error Start(std::string_view name) {
  if (broker::Remote()) return broker::Call("scm.start", {{"service", std::string(name)}}).error();
  if (auto err = denyUnlessSystem()) return err;
  auto claimed = withDb([&](Db& db) -> Result<Row> {
    Row claimed;
    Error err = db.Tx([&]() -> Error {
      auto row = current(db, name);
      if (!row) return row.error();
      if (row->deleted) return kErrServiceMarkedForDelete;
      if (row->cfg.startType == StartType::Disabled) return kErrServiceDisabled;
      if (row->status.state != State::Stopped) return kErrServiceAlreadyRunning;
      auto st = db.Prepare(
          "UPDATE services SET state = 2, accepted = 0, exit_code = 0, pid = 0, pid_start = 0, registered = "
          "0 "
          "WHERE name = ?");
      if (!st) return st.error();
      st->Bind(1, name);
      claimed = std::move(*row);
      return st->Run();
    });
    if (err) return err;
    return claimed;
  });
  if (!claimed) return claimed.error();
  const std::string canon = claimed->cfg.name;

  auto giveUp = [&](Error why, uint32_t exitCode) {
    (void)withDb([&](Db& db) -> Error {
      auto st =
          db.Prepare("UPDATE services SET state = 1, exit_code = ?, pid = 0 WHERE name = ? AND state = 2");
      if (!st) return st.error();
      st->Bind(1, int64_t(exitCode)).Bind(2, canon);
      return st->Run();
    });
    return why;
  };

  auto sock = ControlSocketPath(canon);
  std::error_code ec;
  std::filesystem::create_directories(sock.parent_path(), ec);
  ::chmod(sock.parent_path().c_str(), 0700);
  std::filesystem::remove(sock, ec);
  std::filesystem::path program = HostPath(claimed->cfg.program);
  if (program.empty() || !program.is_absolute())
    return giveUp(Error::New("démarrage du service : chemin du programme invalide"), 2);

  auto spawned = detail::SpawnDetached(
      program, claimed->cfg.args,
      {std::string(kServiceNameEnv) + "=" + canon, std::string(kServiceSocketEnv) + "=" + sock.string()},
      sock.parent_path() / (canon + ".out"), [&](const detail::Spawned& sp) {
        return withDb([&](Db& db) -> Error {
          auto st = db.Prepare("UPDATE services SET pid = ?, pid_start = ? WHERE name = ?");
          if (!st) return st.error();
          st->Bind(1, int64_t(sp.pid)).Bind(2, int64_t(sp.startTime)).Bind(3, canon);
          return st->Run();
        });
      });
  if (!spawned) return giveUp(Error::Wrap("démarrage du service", spawned.error()), 2);

  // Like StartService, return once the program has connected to the manager.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto row = withDb([&](Db& db) { return current(db, canon); });
    if (!row) return row.error();
    if (row->registered) return {};
    if (row->status.state == State::Stopped) return kErrServiceRequestTimeout;
    std::this_thread::sleep_for(kPoll);
  }
  return kErrServiceRequestTimeout;
}

Result<Status> Control(std::string_view name, uint32_t control, uint32_t eventType,
                       std::optional<uint32_t> session) {
  if (broker::Remote()) {
    common::Json a = {{"service", std::string(name)}, {"control", control}, {"event_type", eventType}};
    if (session) a["session"] = *session;
    auto r = broker::Call("scm.control", a);
    if (!r) return r.error();
    return broker::StatusFrom(*r);
  }
  if (auto err = denyUnlessSystem()) return err;
  auto row = withDb([&](Db& db) { return current(db, name); });
  if (!row) return row.error();
  if (control != kControlInterrogate && acceptBitFor(control) == 0) return kErrInvalidServiceControl;
  if (row->status.state == State::Stopped) return kErrServiceNotActive;
  if (!row->registered) return kErrServiceCannotAcceptCtrl;
  if (control != kControlInterrogate) {
    if (row->status.state != State::Running) return kErrServiceCannotAcceptCtrl;
    if ((row->status.accepted & acceptBitFor(control)) == 0) return kErrInvalidServiceControl;
  }
  ControlMessage msg{control, eventType, control == kControlSessionChange ? session : std::nullopt};
  auto reply = exchange(ControlSocketPath(row->cfg.name), msg);
  if (!reply) return reply.error();
  if (!reply->ok) return Error::New("contrôle du service : " + reply->error);
  auto st = Query(row->cfg.name);
  // A service marked for deletion goes with its process: a quick stop may already have removed
  // it, which is the control's success, not a missing service.
  if (!st && st.error().Is(kErrServiceDoesNotExist) && row->deleted)
    return Status{State::StopPending, 0, 0, row->status.pid};
  return st;
}

Error Stop(std::string_view name, std::chrono::milliseconds timeout) {
  if (broker::Remote())
    return broker::Call("scm.stop", {{"service", std::string(name)}, {"timeout_ms", uint64_t(timeout.count())}}).error();
  auto st = Control(name, kControlStop);
  if (!st) return st.error();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Done once the process is gone: a new start then cannot meet the old instance.
    auto gone = withDb([&](Db& db) -> Result<bool> {
      auto raw = detail::LoadRow(db, name);
      if (!raw) return raw.error();
      if (!*raw) return true;  // deleted once stopped
      Row& r = **raw;
      if (r.status.pid != 0 && detail::Alive(r.status.pid, r.pidStart)) return false;
      auto fresh = detail::RefreshRow(db, std::move(r));
      if (!fresh) return fresh.error();
      return true;
    });
    if (!gone) return gone.error();
    if (*gone) return {};
    if (std::chrono::steady_clock::now() >= deadline) return kErrServiceRequestTimeout;
    std::this_thread::sleep_for(kPoll);
  }
}

Result<bool> WaitForState(std::string_view name, State state, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto st = Query(name);
    if (!st) return st.error();
    if (st->state == state) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

Error Delete(std::string_view name) {
  if (broker::Remote()) return broker::Call("scm.delete", {{"service", std::string(name)}}).error();
  if (auto err = denyUnlessSystem()) return err;
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      auto row = current(db, name);
      if (!row) return row.error();
      if (row->deleted) return kErrServiceMarkedForDelete;
      bool running = row->status.state != State::Stopped;
      auto st = db.Prepare(running ? "UPDATE services SET deleted = 1 WHERE name = ?"
                                   : "DELETE FROM services WHERE name = ?");
      if (!st) return st.error();
      st->Bind(1, row->cfg.name);
      return st->Run();
    });
  });
}

}  // namespace velmora::platform::scm
