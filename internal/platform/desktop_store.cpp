// The desktops' store: one SQLite file for every session's desktop, root's alone, and the
// checks every side shares.
#include "internal/platform/desktop_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/common/codec.h"
#include "internal/common/json.h"
#include "internal/common/rfc3339.h"
#include "internal/platform/accounts.h"
#include "internal/platform/broker_client.h"
#include "internal/platform/broker_wire.h"
#include "internal/platform/desktop_ops.h"
#include "internal/platform/process.h"
#include "internal/platform/registry.h"
#include "internal/platform/registry_db.h"
#include "internal/platform/root.h"
#include "internal/platform/sysclock.h"
#include "internal/platform/wts.h"

namespace velmora::platform {

using common::Error;
using common::Json;
using common::Result;
using detail::Db;

namespace desktop_impl {

namespace {
const Error kErrNoForeground = Error::New("aucune fenêtre au premier plan");
const Error kErrNoDesktop = Error::New("bureau : la session 0 n'a pas de bureau");

constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS desktops(
  session INTEGER PRIMARY KEY,
  tray_pid INTEGER NOT NULL DEFAULT 0,
  tray_start INTEGER NOT NULL DEFAULT 0,
  icon INTEGER NOT NULL DEFAULT -1,
  tip TEXT NOT NULL DEFAULT '',
  last_input INTEGER,
  fg_pid INTEGER NOT NULL DEFAULT 0,
  fg_start INTEGER NOT NULL DEFAULT 0,
  fg_image TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS balloons(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, session INTEGER NOT NULL, at TEXT NOT NULL,
  title TEXT NOT NULL, body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS windows(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, session INTEGER NOT NULL, pid INTEGER NOT NULL,
  start INTEGER NOT NULL, ended INTEGER NOT NULL DEFAULT 0, view TEXT NOT NULL, args TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS inputs(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, session INTEGER NOT NULL, kind TEXT NOT NULL,
  id INTEGER NOT NULL, state INTEGER NOT NULL DEFAULT 0, answer TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS filters(
  session INTEGER PRIMARY KEY, keys TEXT NOT NULL DEFAULT '', broken INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS mutexes(
  key TEXT PRIMARY KEY, session INTEGER NOT NULL, pid INTEGER NOT NULL, start INTEGER NOT NULL);
)";
}  // namespace

Result<std::shared_ptr<detail::Conn>> desktopDb() {
  auto file = Root() / "model" / "desktop.db";
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  auto conn = detail::SharedConn(file, kSchema);
  if (!conn) return Error::Wrap("bureau", conn.error());
  return conn;
}

std::filesystem::path icoPath(uint32_t session) {
  return Root() / "model" / "desktop" / (std::to_string(session) + ".ico");
}

// A process instance: its pid and its start (in clock ticks since boot), so a reused pid is not
// taken for the old process. A zombie has ended. Read from /proc alone: this runs under the
// desktop file's lock, which must not wait for the machine file's.
int64_t startOf(uint32_t pid) {
  if (pid == 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // After the name: state, ppid, ... starttime is the 20th field.
  const std::vector<std::string> f = detail::StatFields(stat, 20);
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return -1;
  return int64_t(std::strtoull(f[19].c_str(), nullptr, 10));
}

bool alive(uint32_t pid, int64_t start) { return pid != 0 && start >= 0 && startOf(pid) == start; }

// A direct (root) caller: LocalSystem acts on the session its environment names, as the
// model's tests and tools run a tray in a session without another account.
Who directWho() {
  Who w;
  w.pid = uint32_t(::getpid());
  w.uid = ::geteuid();
  if (auto s = detail::EnvSession()) {
    w.session = *s;
  } else if (auto s2 = CurrentSessionId()) {
    w.session = *s2;
  }
  return w;
}

Error checkText(std::string_view s) {
  if (s.size() > kDesktopMaxText) return Error::New("bureau : texte trop long");
  return {};
}

// The smallest check of an .ico file: its header (reserved 0, type 1, one image or more) and
// a bounded size. The model keeps the bytes; it never decodes them further.
Error checkIco(std::string_view ico) {
  if (ico.size() < 6 || ico.size() > kDesktopMaxIco) return Error::New("bureau : icône invalide");
  auto u16 = [&](size_t at) { return unsigned(uint8_t(ico[at])) | unsigned(uint8_t(ico[at + 1])) << 8; };
  if (u16(0) != 0 || u16(2) != 1 || u16(4) == 0) return Error::New("bureau : icône invalide");
  return {};
}

Error needDesktop(const Who& w) { return w.session == 0 || w.session >= kListenerSessionId ? kErrNoDesktop : Error{}; }

Error ensureRow(Db& db, uint32_t session) {
  auto st = db.Prepare("INSERT OR IGNORE INTO desktops(session) VALUES (?1)");
  if (!st) return st.error();
  st->Bind(1, int64_t(session));
  return st->Run();
}

// The row's icon process, when the caller is it.
Error mustBeTray(Db& db, const Who& w) {
  auto st = db.Prepare("SELECT tray_pid, tray_start FROM desktops WHERE session = ?1");
  if (!st) return st.error();
  st->Bind(1, int64_t(w.session));
  auto row = st->Step();
  if (!row) return row.error();
  if (!*row) return kErrNoIcon;
  uint32_t pid = uint32_t(st->Int(0));
  int64_t start = st->Int(1);
  if (pid != w.pid || startOf(w.pid) != start) return kErrNoIcon;
  return {};
}

Error writeIco(uint32_t session, std::string_view ico) {
  auto path = icoPath(session);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto tmp = path;
  tmp += ".tmp";
  {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::New("bureau : écriture de l'icône impossible");
    bool ok = ::write(fd, ico.data(), ico.size()) == ssize_t(ico.size());
    ::close(fd);
    if (!ok) return Error::New("bureau : écriture de l'icône impossible");
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Error::New("bureau : écriture de l'icône impossible");
  return {};
}

Error run(Db& db, std::string_view sql, const std::function<void(detail::Stmt&)>& bind) {
  auto st = db.Prepare(sql);
  if (!st) return st.error();
  bind(*st);
  return st->Run();
}

// Keeps the last kKeepRows records of a session in a journal table.
Error trim(Db& db, std::string_view table, uint32_t session) {
  return run(db,
             "DELETE FROM " + std::string(table) + " WHERE session = ?1 AND seq NOT IN (SELECT seq FROM " +
                 std::string(table) + " WHERE session = ?1 ORDER BY seq DESC LIMIT " + std::to_string(kKeepRows) + ")",
             [&](detail::Stmt& s) { s.Bind(1, int64_t(session)); });
}

Json itemsJson(const std::vector<DesktopMenuItem>& items) {
  Json arr = Json::array();
  for (const auto& it : items)
    arr.push_back({{"id", it.id}, {"text", it.text}, {"checked", it.checked}, {"grayed", it.grayed}});
  return arr;
}

Result<std::vector<DesktopMenuItem>> itemsFrom(const Json& j) {
  if (!j.is_array() || j.size() > kMaxMenu) return common::JsonTypeError("items");
  std::vector<DesktopMenuItem> out;
  for (const auto& e : j) {
    auto id = broker::ArgUint(e, "id", UINT32_MAX);
    auto text = broker::ArgText(e, "text");
    auto checked = broker::ArgBool(e, "checked");
    auto grayed = broker::ArgBool(e, "grayed");
    if (!id || !text || !checked || !grayed || text->size() > kDesktopMaxText) return common::JsonTypeError("items");
    out.push_back({uint32_t(*id), *text, *checked, *grayed});
  }
  return out;
}

Result<uint32_t> lastInput(uint32_t session) {
  auto r = withDb([&](Db& db) -> Result<std::optional<int64_t>> {
    auto st = db.Prepare("SELECT last_input FROM desktops WHERE session = ?1");
    if (!st) return st.error();
    st->Bind(1, int64_t(session));
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row || st->IsNull(0)) return std::optional<int64_t>{};
    return std::optional<int64_t>(st->Int(0));
  });
  if (!r) return r.error();
  // Input going on: the last input is now.
  if (!*r) return TickCount();
  return uint32_t(**r);
}

Result<std::string> foreground(uint32_t session) {
  auto r = withDb([&](Db& db) -> Result<std::tuple<uint32_t, int64_t, std::string>> {
    auto st = db.Prepare("SELECT fg_pid, fg_start, fg_image FROM desktops WHERE session = ?1");
    if (!st) return st.error();
    st->Bind(1, int64_t(session));
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) return std::tuple<uint32_t, int64_t, std::string>{0, 0, ""};
    return std::tuple<uint32_t, int64_t, std::string>{uint32_t(st->Int(0)), st->Int(1), st->Text(2)};
  });
  if (!r) return r.error();
  auto& [pid, start, image] = *r;
  if (pid != 0) {
    if (!alive(pid, start)) return kErrNoForeground;
    auto p = QueryProcess(pid);
    if (!p || p->image.empty()) return kErrNoForeground;
    return p->image;
  }
  if (image.empty()) return kErrNoForeground;
  return image;
}


// The session's user, for the values of its own hive.
Result<std::string> sessionSid(uint32_t session) {
  auto all = ModelSessions();
  if (!all) return all.error();
  for (const auto& s : *all)
    if (s.id == session) return s.sid;
  return kErrSessionNotFound;
}

// A value that cannot be read counts as 0, as the interface reads it.
FilterValues readFilter(const std::string& sid) {
  FilterValues f;
  auto reg = OpenRegistry();
  if (!reg) return f;
  const std::string key = sid + "\\" + std::string(kColorFilterKey);
  auto dw = [&](const std::string& k, std::string_view name) {
    auto v = (*reg)->GetDword(Hive::Users, k, name);
    return v ? *v : 0u;
  };
  f.active = dw(key, "Active") == 1;
  f.type = dw(key, "FilterType");
  f.hotkey = dw(key, "HotkeyEnabled") == 1;
  f.byUs = dw(sid + "\\" + std::string(kVelmoraUserKey), "GrayByUs") == 1;
  return f;
}

Error writeActive(const std::string& sid, bool active) {
  auto reg = OpenRegistry();
  if (!reg) return reg.error();
  return (*reg)->SetDword(Hive::Users, sid + "\\" + std::string(kColorFilterKey), "Active", active ? 1 : 0);
}

}  // namespace desktop_impl

}  // namespace velmora::platform
