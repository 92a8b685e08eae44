#include "internal/platform/desktop.h"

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

// Windows' own texts.
const Error kErrAlreadyExists = Error::New("Impossible de créer un fichier déjà existant.");
const Error kErrNoIcon = Error::New("Shell_NotifyIcon : aucune icône de ce processus dans la zone de notification");

Error NoTrayError(uint32_t session) {
  return Error::New("aucune icône dans la zone de notification de la session " + std::to_string(session));
}

namespace {

const Error kErrNoForeground = Error::New("aucune fenêtre au premier plan");
const Error kErrNoDesktop = Error::New("bureau : la session 0 n'a pas de bureau");

constexpr size_t kKeep = 20;       // records shown
constexpr size_t kKeepRows = 100;  // records kept per session
constexpr size_t kMaxMenu = 64;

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

// Who calls: the session whose desktop it acts on and the calling process.
struct Who {
  uint32_t session = 0;
  uint32_t pid = 0;
  uint32_t uid = 0;
};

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

template <class F>
auto withDb(F fn) -> decltype(fn(std::declval<Db&>())) {
  auto conn = desktopDb();
  if (!conn) return conn.error();
  std::lock_guard l((*conn)->mu);
  return fn(*(*conn)->db);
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
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return -1;
  // After the name: state, ppid, ... starttime is the 20th field.
  std::vector<std::string> f;
  size_t at = close + 2;
  while (at < stat.size() && f.size() < 20) {
    size_t sp = stat.find(' ', at);
    if (sp == std::string::npos) sp = stat.size();
    f.push_back(stat.substr(at, sp - at));
    at = sp + 1;
  }
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return -1;
  return int64_t(std::strtoull(f[19].c_str(), nullptr, 10));
}

bool alive(uint32_t pid, int64_t start) { return pid != 0 && start >= 0 && startOf(pid) == start; }

std::optional<uint32_t> envSession() {
  const char* env = std::getenv(std::string(kSessionEnv).c_str());
  if (!env) return std::nullopt;
  std::string_view v(env);
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return uint32_t(std::stoul(std::string(v)));
}

Json envArgs() {
  Json a = Json::object();
  if (auto id = envSession()) a["env_session"] = *id;
  return a;
}

// A direct (root) caller: LocalSystem acts on the session its environment names, as the
// model's tests and tools run a tray in a session without another account.
Who directWho() {
  Who w;
  w.pid = uint32_t(::getpid());
  w.uid = ::geteuid();
  if (auto s = envSession()) {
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

// ---- The direct implementations, for a known caller.

Error addIcon(const Who& w, uint32_t color, std::string_view ico, std::string_view tip) {
  if (auto e = needDesktop(w)) return e;
  if (color > 0xFFFFFF) return Error::New("bureau : couleur invalide");
  if (auto e = checkIco(ico)) return e;
  if (auto e = checkText(tip)) return e;
  auto sessions = ModelSessions();
  if (!sessions) return sessions.error();
  bool found = false;
  for (const auto& s : *sessions) found = found || s.id == w.session;
  if (!found) return kErrSessionNotFound;
  int64_t start = startOf(w.pid);
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (auto e = ensureRow(db, w.session)) return e;
      auto st = db.Prepare("SELECT tray_pid, tray_start, icon FROM desktops WHERE session = ?1");
      if (!st) return st.error();
      st->Bind(1, int64_t(w.session));
      auto row = st->Step();
      if (!row) return row.error();
      // NIM_ADD of an icon that another live process shows fails, as Windows refuses a second
      // icon with the same window and identifier.
      uint32_t pid = uint32_t(st->Int(0));
      int64_t was = st->Int(1);
      bool shown = st->Int(2) >= 0;
      if (shown && pid != w.pid && alive(pid, was)) return kErrNoIcon;
      if (auto e = writeIco(w.session, ico)) return e;
      return run(db, "UPDATE desktops SET tray_pid = ?1, tray_start = ?2, icon = ?3, tip = ?4 WHERE session = ?5",
                 [&](detail::Stmt& s) {
                   s.Bind(1, int64_t(w.pid)).Bind(2, start).Bind(3, int64_t(color)).Bind(4, tip).Bind(5, int64_t(w.session));
                 });
    });
  });
}

Error setIcon(const Who& w, uint32_t color, std::string_view ico) {
  if (auto e = needDesktop(w)) return e;
  if (color > 0xFFFFFF) return Error::New("bureau : couleur invalide");
  if (auto e = checkIco(ico)) return e;
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (auto e = mustBeTray(db, w)) return e;
      if (auto e = writeIco(w.session, ico)) return e;
      return run(db, "UPDATE desktops SET icon = ?1 WHERE session = ?2 AND icon >= 0",
                 [&](detail::Stmt& s) { s.Bind(1, int64_t(color)).Bind(2, int64_t(w.session)); });
    });
  });
}

Error setTip(const Who& w, std::string_view tip) {
  if (auto e = needDesktop(w)) return e;
  if (auto e = checkText(tip)) return e;
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (auto e = mustBeTray(db, w)) return e;
      return run(db, "UPDATE desktops SET tip = ?1 WHERE session = ?2",
                 [&](detail::Stmt& s) { s.Bind(1, tip).Bind(2, int64_t(w.session)); });
    });
  });
}

Error balloon(const Who& w, std::string_view title, std::string_view text) {
  if (auto e = needDesktop(w)) return e;
  if (auto e = checkText(title)) return e;
  if (auto e = checkText(text)) return e;
  const std::string at = common::FormatRFC3339(ModelWall().Now());
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (auto e = mustBeTray(db, w)) return e;
      if (auto e = run(db, "INSERT INTO balloons(session, at, title, body) VALUES (?1, ?2, ?3, ?4)",
                       [&](detail::Stmt& s) { s.Bind(1, int64_t(w.session)).Bind(2, at).Bind(3, title).Bind(4, text); }))
        return e;
      return trim(db, "balloons", w.session);
    });
  });
}

Error deleteIcon(const Who& w) {
  if (auto e = needDesktop(w)) return e;
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (auto e = mustBeTray(db, w)) return e;
      return run(db, "UPDATE desktops SET tray_pid = 0, tray_start = 0, icon = -1, tip = '' WHERE session = ?1",
                 [&](detail::Stmt& s) { s.Bind(1, int64_t(w.session)); });
    });
  });
}

Result<DesktopPoll> take(const Who& w) {
  if (auto e = needDesktop(w)) return e;
  DesktopPoll out;
  auto sessions = ModelSessions();
  if (!sessions) return sessions.error();
  for (const auto& s : *sessions)
    if (s.id == w.session) out.locked = s.locked;
  auto err = withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      // The session's notifications reach a window without an icon too; the inputs are the
      // icon's.
      if (mustBeTray(db, w)) return {};
      auto st = db.Prepare("SELECT seq, kind, id FROM inputs WHERE session = ?1 AND state = 0 ORDER BY seq");
      if (!st) return st.error();
      st->Bind(1, int64_t(w.session));
      for (;;) {
        auto row = st->Step();
        if (!row) return row.error();
        if (!*row) break;
        out.inputs.push_back({st->Int(0), st->Text(1), uint32_t(st->Int(2))});
      }
      return run(db, "UPDATE inputs SET state = 1 WHERE session = ?1 AND state = 0",
                 [&](detail::Stmt& s) { s.Bind(1, int64_t(w.session)); });
    });
  });
  if (err) return err;
  return out;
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

Error answer(const Who& w, int64_t seq, std::string_view error, const std::vector<DesktopMenuItem>& items) {
  if (auto e = needDesktop(w)) return e;
  if (auto e = checkText(error)) return e;
  if (items.size() > kMaxMenu) return Error::New("bureau : menu trop long");
  for (const auto& it : items)
    if (auto e = checkText(it.text)) return e;
  const std::string body = common::DumpJson(Json{{"error", std::string(error)}, {"items", itemsJson(items)}});
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (auto e = mustBeTray(db, w)) return e;
      return run(db, "UPDATE inputs SET state = 2, answer = ?1 WHERE seq = ?2 AND session = ?3 AND state = 1",
                 [&](detail::Stmt& s) { s.Bind(1, body).Bind(2, seq).Bind(3, int64_t(w.session)); });
    });
  });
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

// "Local\NAME" and a bare NAME live in the session's namespace, "Global\NAME" in the machine's.
Result<std::string> mutexKey(uint32_t session, std::string_view name) {
  std::string_view base = name;
  std::string space = "L" + std::to_string(session);
  if (base.starts_with("Local\\")) {
    base.remove_prefix(6);
  } else if (base.starts_with("Global\\")) {
    base.remove_prefix(7);
    space = "G";
  }
  // CreateMutex: a name of at most MAX_PATH characters, no further backslash.
  if (base.empty() || base.size() > 260 || base.find('\\') != std::string_view::npos)
    return Error::New("CreateMutex : nom invalide");
  return space + "\\" + std::string(base);
}

Result<std::string> createMutex(const Who& w, std::string_view name) {
  auto key = mutexKey(w.session, name);
  if (!key) return key.error();
  int64_t start = startOf(w.pid);
  auto err = withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      auto st = db.Prepare("SELECT pid, start FROM mutexes WHERE key = ?1");
      if (!st) return st.error();
      st->Bind(1, *key);
      auto row = st->Step();
      if (!row) return row.error();
      // A holder that has ended has abandoned it: the mutex is free again.
      if (*row && alive(uint32_t(st->Int(0)), st->Int(1))) return kErrAlreadyExists;
      return run(db, "INSERT OR REPLACE INTO mutexes(key, session, pid, start) VALUES (?1, ?2, ?3, ?4)",
                 [&](detail::Stmt& s) { s.Bind(1, *key).Bind(2, int64_t(w.session)).Bind(3, int64_t(w.pid)).Bind(4, start); });
    });
  });
  if (err) return err;
  return *key;
}

Error releaseMutex(const Who& w, std::string_view key) {
  return withDb([&](Db& db) -> Error {
    return run(db, "DELETE FROM mutexes WHERE key = ?1 AND pid = ?2",
               [&](detail::Stmt& s) { s.Bind(1, key).Bind(2, int64_t(w.pid)); });
  });
}

Error journalWindow(const Who& w, uint32_t pid, std::string_view view, const std::vector<std::string>& args,
                    bool ended) {
  if (auto e = needDesktop(w)) return e;
  if (auto e = checkText(view)) return e;
  if (args.size() > 64) return Error::New("bureau : trop d'arguments");
  for (const auto& a : args)
    if (auto e = checkText(a)) return e;
  int64_t start = -1;
  if (!ended) {
    // Only a process of the caller's own account, in its session, is noted as its window.
    auto p = QueryProcess(pid);
    if (!p || (w.uid != 0 && p->uid != w.uid)) return kErrAccessDenied;
    start = startOf(pid);
  }
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (ended)
        return run(db, "UPDATE windows SET ended = 1 WHERE session = ?1 AND pid = ?2",
                   [&](detail::Stmt& s) { s.Bind(1, int64_t(w.session)).Bind(2, int64_t(pid)); });
      if (auto e = run(db, "INSERT INTO windows(session, pid, start, view, args) VALUES (?1, ?2, ?3, ?4, ?5)",
                       [&](detail::Stmt& s) {
                         s.Bind(1, int64_t(w.session)).Bind(2, int64_t(pid)).Bind(3, start).Bind(4, view).Bind(
                             5, common::DumpJson(Json(args)));
                       }))
        return e;
      return trim(db, "windows", w.session);
    });
  });
}

// The session's user, for the values of its own hive.
Result<std::string> sessionSid(uint32_t session) {
  auto all = ModelSessions();
  if (!all) return all.error();
  for (const auto& s : *all)
    if (s.id == session) return s.sid;
  return kErrSessionNotFound;
}

struct FilterValues {
  bool active = false;
  uint32_t type = 0;
  bool hotkey = false;
  bool byUs = false;
};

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

// The six events of the colour filter's shortcut, in order.
constexpr std::string_view kShortcut = "5Bd,A2d,43d,43u,A2u,5Bu,";

Error sendKey(const Who& w, uint16_t vk, bool up) {
  if (auto e = needDesktop(w)) return e;
  auto sessions = ModelSessions();
  if (!sessions) return sessions.error();
  std::optional<ModelSession> me;
  for (const auto& s : *sessions)
    if (s.id == w.session) me = s;
  if (!me) return kErrSessionNotFound;
  char tok[16];
  std::snprintf(tok, sizeof(tok), "%02X%c,", unsigned(vk & 0xFFFF), up ? 'u' : 'd');
  bool whole = false, broken = false;
  auto err = withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      auto st = db.Prepare("SELECT keys, broken FROM filters WHERE session = ?1");
      if (!st) return st.error();
      st->Bind(1, int64_t(w.session));
      auto row = st->Step();
      if (!row) return row.error();
      std::string keys = *row ? st->Text(0) : "";
      broken = *row && st->Int(1) != 0;
      // A locked session's desktop is the logon screen's: the keys never reach this one.
      if (me->locked) {
        keys.clear();
      } else {
        keys += tok;
        if (!kShortcut.starts_with(keys)) keys = kShortcut.starts_with(tok) ? std::string(tok) : "";
        if (keys == kShortcut) {
          whole = true;
          keys.clear();
        }
      }
      return run(db,
                 "INSERT INTO filters(session, keys) VALUES (?1, ?2) ON CONFLICT(session) DO UPDATE SET keys = ?2",
                 [&](detail::Stmt& s) { s.Bind(1, int64_t(w.session)).Bind(2, keys); });
    });
  });
  if (err) return err;
  if (!whole || broken) return {};
  FilterValues f = readFilter(me->sid);
  if (!f.hotkey) return {};
  return writeActive(me->sid, !f.active);
}

// ---- Through the broker.

Error remoteDo(std::string_view op, Json args) {
  const Json env = envArgs();
  for (auto it = env.begin(); it != env.end(); ++it) args[it.key()] = *it;
  return broker::Call(op, args).error();
}

Result<Json> remoteCall(std::string_view op, Json args) {
  const Json env = envArgs();
  for (auto it = env.begin(); it != env.end(); ++it) args[it.key()] = *it;
  return broker::Call(op, args);
}

}  // namespace

uint32_t TickCount() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

Error SendKey(uint16_t vk, bool up) {
  if (broker::Remote()) return remoteDo("desktop.key", {{"vk", vk}, {"up", up}});
  return sendKey(directWho(), vk, up);
}

Error DesktopAddIcon(uint32_t color, std::string_view ico, std::string_view tip) {
  if (broker::Remote())
    return remoteDo("desktop.add", {{"color", color}, {"ico", common::HexEncode(ico)}, {"tip", std::string(tip)}});
  return addIcon(directWho(), color, ico, tip);
}

Error DesktopSetIcon(uint32_t color, std::string_view ico) {
  if (broker::Remote()) return remoteDo("desktop.seticon", {{"color", color}, {"ico", common::HexEncode(ico)}});
  return setIcon(directWho(), color, ico);
}

Error DesktopSetTip(std::string_view tip) {
  if (broker::Remote()) return remoteDo("desktop.settip", {{"tip", std::string(tip)}});
  return setTip(directWho(), tip);
}

Error DesktopBalloon(std::string_view title, std::string_view text) {
  if (broker::Remote()) return remoteDo("desktop.balloon", {{"title", std::string(title)}, {"text", std::string(text)}});
  return balloon(directWho(), title, text);
}

Error DesktopDeleteIcon() {
  if (broker::Remote()) return remoteDo("desktop.delete", Json::object());
  return deleteIcon(directWho());
}

namespace {
Result<DesktopPoll> pollFrom(const Json& j) {
  DesktopPoll p;
  auto locked = broker::ArgBool(j, "locked");
  if (!locked) return locked.error();
  p.locked = *locked;
  auto it = j.find("inputs");
  if (it == j.end() || !it->is_array()) return common::JsonTypeError("inputs");
  for (const auto& e : *it) {
    auto seq = broker::ArgUint(e, "seq", INT64_MAX);
    auto kind = broker::ArgText(e, "kind");
    auto id = broker::ArgUint(e, "id", UINT32_MAX);
    if (!seq || !kind || !id) return common::JsonTypeError("inputs");
    p.inputs.push_back({int64_t(*seq), *kind, uint32_t(*id)});
  }
  return p;
}
Json pollJson(const DesktopPoll& p) {
  Json arr = Json::array();
  for (const auto& i : p.inputs) arr.push_back({{"seq", i.seq}, {"kind", i.kind}, {"id", i.id}});
  return {{"locked", p.locked}, {"inputs", arr}};
}
}  // namespace

Result<DesktopPoll> DesktopTake() {
  if (broker::Remote()) {
    auto r = remoteCall("desktop.take", Json::object());
    if (!r) return r.error();
    return pollFrom(*r);
  }
  return take(directWho());
}

Error DesktopAnswer(int64_t seq, std::string_view error, const std::vector<DesktopMenuItem>& items) {
  if (broker::Remote())
    return remoteDo("desktop.answer", {{"seq", seq}, {"error", std::string(error)}, {"items", itemsJson(items)}});
  return answer(directWho(), seq, error, items);
}

Result<uint32_t> LastInputTick() {
  if (broker::Remote()) {
    auto r = remoteCall("desktop.lastinput", Json::object());
    if (!r) return r.error();
    if (!r->is_number_unsigned() || r->get<uint64_t>() > UINT32_MAX) return common::JsonTypeError("");
    return uint32_t(r->get<uint64_t>());
  }
  Who w = directWho();
  if (auto e = needDesktop(w)) return e;
  return lastInput(w.session);
}

Result<std::string> ForegroundImage() {
  if (broker::Remote()) {
    auto r = remoteCall("desktop.foreground", Json::object());
    if (!r) return r.error();
    if (!r->is_string()) return common::JsonTypeError("");
    return r->get<std::string>();
  }
  Who w = directWho();
  if (auto e = needDesktop(w)) return e;
  return foreground(w.session);
}

void NamedMutex::Close() {
  if (!held_) return;
  held_ = false;
  if (broker::Remote()) {
    (void)broker::Call("desktop.unmutex", {{"key", key_}});
    return;
  }
  (void)releaseMutex(directWho(), key_);
}

Result<NamedMutex> CreateNamedMutex(std::string_view name) {
  if (broker::Remote()) {
    auto r = remoteCall("desktop.mutex", {{"name", std::string(name)}});
    if (!r) return r.error();
    if (!r->is_string()) return common::JsonTypeError("");
    return NamedMutex(r->get<std::string>(), 0);
  }
  Who w = directWho();
  auto key = createMutex(w, name);
  if (!key) return key.error();
  return NamedMutex(*key, w.session);
}

Error DesktopJournalWindow(uint32_t pid, std::string_view view, const std::vector<std::string>& args, bool ended) {
  if (broker::Remote())
    return remoteDo("desktop.window", {{"pid", pid}, {"view", std::string(view)}, {"args", args}, {"ended", ended}});
  return journalWindow(directWho(), pid, view, args, ended);
}

// ---- The model's side.

namespace {

Json stateJson(const DesktopState& s) {
  Json b = Json::array(), w = Json::array();
  for (const auto& x : s.balloons) b.push_back({{"at", x.at}, {"title", x.title}, {"text", x.text}});
  for (const auto& x : s.windows) w.push_back({{"pid", x.pid}, {"running", x.running}, {"view", x.view}, {"args", x.args}});
  Json j = {{"tip", s.tip}, {"balloons", b}, {"windows", w}, {"idle", s.idleSec}, {"foreground", s.foreground}};
  if (s.icon) j["icon"] = *s.icon;
  j["filter"] = {{"active", s.filterActive}, {"type", s.filterType}, {"byus", s.grayByUs}};
  return j;
}

Result<DesktopState> stateFrom(const Json& j) {
  DesktopState s;
  auto tip = broker::ArgText(j, "tip");
  auto idle = broker::ArgUint(j, "idle", UINT32_MAX);
  auto fg = broker::ArgText(j, "foreground");
  if (!tip || !idle || !fg) return common::JsonTypeError("");
  s.tip = *tip;
  s.idleSec = uint32_t(*idle);
  s.foreground = *fg;
  if (j.contains("icon")) {
    auto icon = broker::ArgUint(j, "icon", 0xFFFFFF);
    if (!icon) return icon.error();
    s.icon = uint32_t(*icon);
  }
  if (auto f = j.find("filter"); f != j.end()) {
    auto active = broker::ArgBool(*f, "active");
    auto type = broker::ArgUint(*f, "type", UINT32_MAX);
    auto byus = broker::ArgBool(*f, "byus");
    if (!active || !type || !byus) return common::JsonTypeError("filter");
    s.filterActive = *active;
    s.filterType = uint32_t(*type);
    s.grayByUs = *byus;
  }
  for (const auto& b : j.value("balloons", Json::array())) {
    auto at = broker::ArgText(b, "at"), title = broker::ArgText(b, "title"), text = broker::ArgText(b, "text");
    if (!at || !title || !text) return common::JsonTypeError("balloons");
    s.balloons.push_back({*at, *title, *text});
  }
  for (const auto& w : j.value("windows", Json::array())) {
    DesktopWindowRecord r;
    auto pid = broker::ArgUint(w, "pid", UINT32_MAX);
    auto running = broker::ArgBool(w, "running");
    auto view = broker::ArgText(w, "view");
    if (!pid || !running || !view || !w.contains("args") || !w["args"].is_array()) return common::JsonTypeError("windows");
    r.pid = uint32_t(*pid);
    r.running = *running;
    r.view = *view;
    for (const auto& a : w["args"]) {
      if (!a.is_string()) return common::JsonTypeError("windows");
      r.args.push_back(a.get<std::string>());
    }
    s.windows.push_back(std::move(r));
  }
  return s;
}

Result<DesktopState> show(uint32_t session) {
  if (auto sid = sessionSid(session); !sid) return sid.error();
  DesktopState out;
  auto err = withDb([&](Db& db) -> Error {
    auto st = db.Prepare("SELECT tray_pid, tray_start, icon, tip FROM desktops WHERE session = ?1");
    if (!st) return st.error();
    st->Bind(1, int64_t(session));
    auto row = st->Step();
    if (!row) return row.error();
    // An icon whose process has ended is gone from the notification area.
    if (*row && st->Int(2) >= 0 && alive(uint32_t(st->Int(0)), st->Int(1))) {
      out.icon = uint32_t(st->Int(2));
      out.tip = st->Text(3);
    }
    auto bs = db.Prepare("SELECT at, title, body FROM (SELECT seq, at, title, body FROM balloons WHERE session = ?1 "
                         "ORDER BY seq DESC LIMIT " + std::to_string(kKeep) + ") ORDER BY seq");
    if (!bs) return bs.error();
    bs->Bind(1, int64_t(session));
    for (;;) {
      auto r = bs->Step();
      if (!r) return r.error();
      if (!*r) break;
      out.balloons.push_back({bs->Text(0), bs->Text(1), bs->Text(2)});
    }
    auto ws = db.Prepare("SELECT pid, start, ended, view, args FROM (SELECT * FROM windows WHERE session = ?1 "
                         "ORDER BY seq DESC LIMIT " + std::to_string(kKeep) + ") ORDER BY seq");
    if (!ws) return ws.error();
    ws->Bind(1, int64_t(session));
    for (;;) {
      auto r = ws->Step();
      if (!r) return r.error();
      if (!*r) break;
      DesktopWindowRecord w;
      w.pid = uint32_t(ws->Int(0));
      w.running = ws->Int(2) == 0 && alive(w.pid, ws->Int(1));
      w.view = ws->Text(3);
      auto args = common::ParseJson(ws->Text(4));
      if (args && args->is_array())
        for (const auto& a : *args)
          if (a.is_string()) w.args.push_back(a.get<std::string>());
      out.windows.push_back(std::move(w));
    }
    return {};
  });
  if (err) return err;
  auto last = lastInput(session);
  if (!last) return last.error();
  out.idleSec = (TickCount() - *last) / 1000u;
  if (auto sid = sessionSid(session)) {
    FilterValues f = readFilter(*sid);
    out.filterActive = f.active;
    out.filterType = f.type;
    out.grayByUs = f.byUs;
  }
  if (auto fg = foreground(session)) {
    std::string name = *fg;
    if (auto cut = name.find_last_of("\\/"); cut != std::string::npos) name = name.substr(cut + 1);
    for (auto& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    out.foreground = name;
  }
  return out;
}

bool trayAlive(uint32_t session) {
  auto r = withDb([&](Db& db) -> Result<bool> {
    auto st = db.Prepare("SELECT tray_pid, tray_start FROM desktops WHERE session = ?1");
    if (!st) return st.error();
    st->Bind(1, int64_t(session));
    auto row = st->Step();
    if (!row) return row.error();
    return *row && alive(uint32_t(st->Int(0)), st->Int(1));
  });
  return r && *r;
}

Error dropInput(int64_t seq) {
  return withDb([&](Db& db) { return run(db, "DELETE FROM inputs WHERE seq = ?1", [&](detail::Stmt& s) { s.Bind(1, seq); }); });
}

Result<std::vector<DesktopMenuItem>> send(uint32_t session, std::string_view kind, uint32_t id,
                                          std::chrono::milliseconds timeout) {
  if (kind != "menu" && kind != "click" && kind != "tray-click" && kind != "balloon-click" && kind != "taskbar-created")
    return Error::New("bureau : entrée inconnue");
  if (!trayAlive(session)) return NoTrayError(session);
  int64_t seq = 0;
  auto err = withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (kind == "taskbar-created") {
        // The shell restarted: every icon is gone until its program adds it again.
        if (auto e = run(db, "UPDATE desktops SET icon = -1 WHERE session = ?1",
                         [&](detail::Stmt& s) { s.Bind(1, int64_t(session)); }))
          return e;
      }
      if (auto e = run(db, "INSERT INTO inputs(session, kind, id) VALUES (?1, ?2, ?3)",
                       [&](detail::Stmt& s) { s.Bind(1, int64_t(session)).Bind(2, kind).Bind(3, int64_t(id)); }))
        return e;
      seq = sqlite3_last_insert_rowid(db.raw());
      return {};
    });
  });
  if (err) return err;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto nextCheck = std::chrono::steady_clock::now();
  for (;;) {
    auto done = withDb([&](Db& db) -> Result<std::optional<std::string>> {
      auto st = db.Prepare("SELECT state, answer FROM inputs WHERE seq = ?1");
      if (!st) return st.error();
      st->Bind(1, seq);
      auto row = st->Step();
      if (!row) return row.error();
      if (!*row || st->Int(0) != 2) return std::optional<std::string>{};
      return std::optional<std::string>(st->Text(1));
    });
    if (!done) {
      (void)dropInput(seq);
      return done.error();
    }
    if (*done) {
      (void)dropInput(seq);
      auto j = common::ParseJson(**done);
      if (!j || !j->is_object()) return Error::New("bureau : réponse invalide de l'icône");
      auto error = broker::ArgText(*j, "error");
      if (!error) return error.error();
      if (!error->empty()) return Error::New(*error);
      return itemsFrom(j->value("items", Json::array()));
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= nextCheck) {
      if (!trayAlive(session)) {
        (void)dropInput(seq);
        return NoTrayError(session);
      }
      nextCheck = now + std::chrono::milliseconds(200);
    }
    if (now >= deadline) {
      (void)dropInput(seq);
      return Error::New("l'icône de la session " + std::to_string(session) + " ne répond pas");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Error setIdle(uint32_t session, std::optional<uint32_t> secs) {
  if (auto sid = sessionSid(session); !sid) return sid.error();
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (auto e = ensureRow(db, session)) return e;
      if (!secs)
        return run(db, "UPDATE desktops SET last_input = NULL WHERE session = ?1",
                   [&](detail::Stmt& s) { s.Bind(1, int64_t(session)); });
      const uint32_t tick = TickCount() - uint32_t(uint64_t(*secs) * 1000u);
      return run(db, "UPDATE desktops SET last_input = ?1 WHERE session = ?2",
                 [&](detail::Stmt& s) { s.Bind(1, int64_t(tick)).Bind(2, int64_t(session)); });
    });
  });
}

Error setForeground(uint32_t session, uint32_t pid, std::string_view image) {
  if (auto e = checkText(image)) return e;
  if (auto sid = sessionSid(session); !sid) return sid.error();
  int64_t start = 0;
  if (pid != 0) {
    auto p = QueryProcess(pid);
    if (!p) return Error::New("premier plan : processus " + std::to_string(pid) + " introuvable");
    if (p->sessionId != session)
      return Error::New("premier plan : le processus " + std::to_string(pid) + " n'est pas dans la session " +
                        std::to_string(session));
    start = startOf(pid);
  }
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (auto e = ensureRow(db, session)) return e;
      return run(db, "UPDATE desktops SET fg_pid = ?1, fg_start = ?2, fg_image = ?3 WHERE session = ?4",
                 [&](detail::Stmt& s) { s.Bind(1, int64_t(pid)).Bind(2, start).Bind(3, image).Bind(4, int64_t(session)); });
    });
  });
}

Error clear(uint32_t session) {
  std::error_code ec;
  std::filesystem::remove(icoPath(session), ec);
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      for (std::string_view t : {"desktops", "balloons", "windows", "inputs", "mutexes", "filters"})
        if (auto e = run(db, "DELETE FROM " + std::string(t) + " WHERE session = ?1",
                         [&](detail::Stmt& s) { s.Bind(1, int64_t(session)); }))
          return e;
      return {};
    });
  });
}

Error setColorFilter(uint32_t session, bool active) {
  auto sid = sessionSid(session);
  if (!sid) return sid.error();
  return writeActive(*sid, active);
}

Error setBroken(uint32_t session, bool broken) {
  if (auto s = sessionSid(session); !s) return s.error();
  return withDb([&](Db& db) {
    return run(db,
               "INSERT INTO filters(session, broken) VALUES (?1, ?2) ON CONFLICT(session) DO UPDATE SET broken = ?2",
               [&](detail::Stmt& s) { s.Bind(1, int64_t(session)).Bind(2, int64_t(broken)); });
  });
}

Error modelOnly() { return ::geteuid() == 0 ? Error{} : kErrPrivilegeNotHeld; }

}  // namespace

Result<DesktopState> DesktopShow(uint32_t session) {
  if (broker::Remote()) {
    auto r = broker::Call("desktop.show", {{"session", session}});
    if (!r) return r.error();
    return stateFrom(*r);
  }
  return show(session);
}

Result<std::string> DesktopIconFile(uint32_t session) {
  if (auto e = modelOnly()) return e;
  std::ifstream in(icoPath(session), std::ios::binary);
  if (!in) return std::string();
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<std::vector<DesktopMenuItem>> DesktopSend(uint32_t session, std::string_view kind, uint32_t id,
                                                 std::chrono::milliseconds timeout) {
  if (broker::Remote()) {
    auto r = broker::Call("desktop.send", {{"session", session}, {"kind", std::string(kind)}, {"id", id},
                                           {"timeout_ms", uint64_t(timeout.count())}});
    if (!r) return r.error();
    return itemsFrom(*r);
  }
  return send(session, kind, id, timeout);
}

Error DesktopSetIdle(uint32_t session, std::optional<uint32_t> secs) {
  if (broker::Remote()) {
    Json a = {{"session", session}};
    if (secs) a["secs"] = *secs;
    return broker::Call("desktop.idle", a).error();
  }
  return setIdle(session, secs);
}

Error DesktopSetForegroundPid(uint32_t session, uint32_t pid) {
  if (broker::Remote()) return broker::Call("desktop.setfg", {{"session", session}, {"pid", pid}}).error();
  return setForeground(session, pid, "");
}

Error DesktopSetForegroundImage(uint32_t session, std::string_view image) {
  if (broker::Remote())
    return broker::Call("desktop.setfg", {{"session", session}, {"image", std::string(image)}}).error();
  return setForeground(session, 0, image);
}

Error DesktopSetColorFilter(uint32_t session, bool active) {
  if (broker::Remote()) return broker::Call("desktop.filter", {{"session", session}, {"active", active}}).error();
  return setColorFilter(session, active);
}

Error DesktopSetShortcutBroken(uint32_t session, bool broken) {
  if (broker::Remote()) return broker::Call("desktop.shortcut", {{"session", session}, {"broken", broken}}).error();
  return setBroken(session, broken);
}

Error DesktopClear(uint32_t session) {
  if (broker::Remote()) return broker::Call("desktop.clear", {{"session", session}}).error();
  return clear(session);
}

// ---- The broker's work for each operation.

namespace broker::desk {

namespace {

// The caller's own session (from its account and the session its environment names) and its
// own process: a process never names another session's desktop nor another process.
Who who(const Caller& c, const Json& a) {
  Who w;
  w.pid = uint32_t(c.pid);
  w.uid = c.uid;
  std::optional<uint32_t> named;
  if (auto id = ArgUint(a, "env_session", UINT32_MAX)) named = uint32_t(*id);
  if (c.System()) {
    w.session = named.value_or(0);
  } else if (auto s = platform::detail::SessionOf(c.account, named)) {
    w.session = *s;
  }
  return w;
}

Result<Json> orNull(const Error& e) {
  if (e) return e;
  return Json();
}

Result<std::string> icoArg(const Json& a) {
  auto hex = ArgText(a, "ico");
  if (!hex) return hex.error();
  if (hex->size() > 2 * kDesktopMaxIco) return Error::New("bureau : icône invalide");
  return common::HexDecode(*hex);
}

Result<uint32_t> sessionArg(const Json& a) {
  auto id = ArgUint(a, "session", UINT32_MAX);
  if (!id) return id.error();
  return uint32_t(*id);
}

}  // namespace

Result<Json> Add(const Caller& c, const Json& a) {
  auto color = ArgUint(a, "color", UINT32_MAX);  // the range is the call's own check
  auto ico = icoArg(a);
  auto tip = ArgText(a, "tip");
  if (!color) return color.error();
  if (!ico) return ico.error();
  if (!tip) return tip.error();
  return orNull(addIcon(who(c, a), uint32_t(*color), *ico, *tip));
}
Result<Json> SetIcon(const Caller& c, const Json& a) {
  auto color = ArgUint(a, "color", UINT32_MAX);  // the range is the call's own check
  auto ico = icoArg(a);
  if (!color) return color.error();
  if (!ico) return ico.error();
  return orNull(setIcon(who(c, a), uint32_t(*color), *ico));
}
Result<Json> SetTip(const Caller& c, const Json& a) {
  auto tip = ArgText(a, "tip");
  if (!tip) return tip.error();
  return orNull(setTip(who(c, a), *tip));
}
Result<Json> Balloon(const Caller& c, const Json& a) {
  auto title = ArgText(a, "title");
  auto text = ArgText(a, "text");
  if (!title) return title.error();
  if (!text) return text.error();
  return orNull(balloon(who(c, a), *title, *text));
}
Result<Json> Delete(const Caller& c, const Json& a) { return orNull(deleteIcon(who(c, a))); }
Result<Json> Take(const Caller& c, const Json& a) {
  auto p = take(who(c, a));
  if (!p) return p.error();
  return pollJson(*p);
}
Result<Json> Answer(const Caller& c, const Json& a) {
  auto seq = ArgUint(a, "seq", INT64_MAX);
  auto error = ArgText(a, "error");
  if (!seq) return seq.error();
  if (!error) return error.error();
  auto items = itemsFrom(a.value("items", Json::array()));
  if (!items) return items.error();
  return orNull(answer(who(c, a), int64_t(*seq), *error, *items));
}
Result<Json> LastInput(const Caller& c, const Json& a) {
  Who w = who(c, a);
  if (auto e = needDesktop(w)) return e;
  auto t = lastInput(w.session);
  if (!t) return t.error();
  return Json(*t);
}
Result<Json> Foreground(const Caller& c, const Json& a) {
  Who w = who(c, a);
  if (auto e = needDesktop(w)) return e;
  auto f = foreground(w.session);
  if (!f) return f.error();
  return Json(*f);
}
Result<Json> Mutex(const Caller& c, const Json& a) {
  auto name = ArgText(a, "name");
  if (!name) return name.error();
  auto key = createMutex(who(c, a), *name);
  if (!key) return key.error();
  return Json(*key);
}
Result<Json> Unmutex(const Caller& c, const Json& a) {
  auto key = ArgText(a, "key");
  if (!key) return key.error();
  return orNull(releaseMutex(who(c, a), *key));
}
Result<Json> Window(const Caller& c, const Json& a) {
  auto pid = ArgUint(a, "pid", UINT32_MAX);
  auto view = ArgText(a, "view");
  auto ended = ArgBool(a, "ended");
  if (!pid) return pid.error();
  if (!view) return view.error();
  if (!ended) return ended.error();
  std::vector<std::string> args;
  auto it = a.find("args");
  if (it == a.end() || !it->is_array() || it->size() > 64) return common::JsonTypeError("args");
  for (const auto& e : *it) {
    if (!e.is_string()) return common::JsonTypeError("args");
    args.push_back(e.get<std::string>());
  }
  return orNull(journalWindow(who(c, a), uint32_t(*pid), *view, args, *ended));
}

Result<Json> Key(const Caller& c, const Json& a) {
  auto vk = ArgUint(a, "vk", 0xFFFF);
  auto up = ArgBool(a, "up");
  if (!vk) return vk.error();
  if (!up) return up.error();
  return orNull(sendKey(who(c, a), uint16_t(*vk), *up));
}
Result<Json> Filter(const Caller&, const Json& a) {
  auto s = sessionArg(a);
  auto active = ArgBool(a, "active");
  if (!s) return s.error();
  if (!active) return active.error();
  return orNull(setColorFilter(*s, *active));
}
Result<Json> Shortcut(const Caller&, const Json& a) {
  auto s = sessionArg(a);
  auto broken = ArgBool(a, "broken");
  if (!s) return s.error();
  if (!broken) return broken.error();
  return orNull(setBroken(*s, *broken));
}

Result<std::vector<DesktopMenuItem>> ItemsFrom(const Json& j) { return itemsFrom(j); }

Result<Json> Show(const Caller&, const Json& a) {
  auto s = sessionArg(a);
  if (!s) return s.error();
  auto v = show(*s);
  if (!v) return v.error();
  return stateJson(*v);
}
Result<Json> Send(const Caller&, const Json& a) {
  auto s = sessionArg(a);
  auto kind = ArgText(a, "kind");
  auto id = ArgUint(a, "id", UINT32_MAX);
  auto ms = ArgUint(a, "timeout_ms", 60000);
  if (!s) return s.error();
  if (!kind) return kind.error();
  if (!id) return id.error();
  if (!ms) return ms.error();
  auto v = send(*s, *kind, uint32_t(*id), std::chrono::milliseconds(*ms));
  if (!v) return v.error();
  return itemsJson(*v);
}
Result<Json> Idle(const Caller&, const Json& a) {
  auto s = sessionArg(a);
  if (!s) return s.error();
  std::optional<uint32_t> secs;
  if (a.contains("secs")) {
    auto v = ArgUint(a, "secs", 4000000);
    if (!v) return v.error();
    secs = uint32_t(*v);
  }
  return orNull(setIdle(*s, secs));
}
Result<Json> SetForeground(const Caller&, const Json& a) {
  auto s = sessionArg(a);
  if (!s) return s.error();
  if (a.contains("pid")) {
    auto pid = ArgUint(a, "pid", UINT32_MAX);
    if (!pid) return pid.error();
    return orNull(setForeground(*s, uint32_t(*pid), ""));
  }
  auto image = ArgText(a, "image");
  if (!image) return image.error();
  return orNull(setForeground(*s, 0, *image));
}
Result<Json> Clear(const Caller&, const Json& a) {
  auto s = sessionArg(a);
  if (!s) return s.error();
  return orNull(clear(*s));
}

}  // namespace broker::desk

}  // namespace velmora::platform
