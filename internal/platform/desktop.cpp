/*
 * Keeps a model of each session's notification icon, balloons, pending inputs, window journal and
 * shortcut keys, along with named mutexes, in database tables. Each public call near the end picks
 * one of two ways: when broker::Remote() holds, it sends an operation through the broker,
 * otherwise it reads or changes the model directly for the caller given by directWho(). The direct
 * functions check their arguments first, then test ownership and write inside one transaction.
 * Inputs move from state 0 (waiting) to 1 (taken) in take and to 2 (answered) in answer.
 */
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

#include "internal/platform/desktop_impl.h"

namespace velmora::platform {

using common::Error;
using common::Json;
using common::Result;
using detail::Db;

// Windows' own texts.
const Error kErrAlreadyExists = Error::New("Impossible de créer un fichier déjà existant.");
// addIcon returns this when another live process shows the session's icon. It is also in the
// wire's table of fixed errors, so a remote caller can recognise it with Is.
const Error kErrNoIcon = Error::New("Shell_NotifyIcon : aucune icône de ce processus dans la zone de notification");

// Built anew with the session number, so it is no fixed error of the wire's table and cannot cross
// by name.
Error NoTrayError(uint32_t session) {
  return Error::New("aucune icône dans la zone de notification de la session " + std::to_string(session));
}

namespace desktop_impl {

// ---- The direct implementations, for a known caller.

Error addIcon(const Who& w, uint32_t color, std::string_view ico, std::string_view tip) {
  if (auto e = needDesktop(w)) return e;
  // The colour is stored in the icon column, where -1 means that no icon is shown, so valid
  // colours run from 0 to 0xFFFFFF.
  if (color > 0xFFFFFF) return Error::New("bureau : couleur invalide");
  if (auto e = checkIco(ico)) return e;
  if (auto e = checkText(tip)) return e;
  auto sessions = ModelSessions();
  if (!sessions) return sessions.error();
  bool found = false;
  for (const auto& s : *sessions) found = found || s.id == w.session;
  if (!found) return kErrSessionNotFound;
  // The system can give an old pid to a new process, so this start value is stored beside the pid
  // and both are handed to alive when the holder is checked.
  int64_t start = startOf(w.pid);
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      // The select below reads its columns without testing for a row, so it relies on this call to
      // have made one.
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
      // Only another live process blocks the add. If the row names pid 400 and pid 500 calls, the
      // call fails while 400 runs and takes the icon over once 400 has ended; 400 itself may add
      // again.
      if (shown && pid != w.pid && alive(pid, was)) return kErrNoIcon;
      // Written before the update, so a failed write returns with the row's columns unchanged.
      if (auto e = writeIco(w.session, ico)) return e;
      return run(db, "UPDATE desktops SET tray_pid = ?1, tray_start = ?2, icon = ?3, tip = ?4 WHERE session = ?5",
                 [&](detail::Stmt& s) {
                   s.Bind(1, int64_t(w.pid)).Bind(2, start).Bind(3, int64_t(color)).Bind(4, tip).Bind(5, int64_t(w.session));
                 });
    });
  });
}

// Unlike addIcon, this takes nothing over: the caller must already own the tray, and the tip and
// the owner stay as they are.
Error setIcon(const Who& w, uint32_t color, std::string_view ico) {
  if (auto e = needDesktop(w)) return e;
  if (color > 0xFFFFFF) return Error::New("bureau : couleur invalide");
  if (auto e = checkIco(ico)) return e;
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (auto e = mustBeTray(db, w)) return e;
      if (auto e = writeIco(w.session, ico)) return e;
      // The icon >= 0 condition keeps a session without an icon at -1; otherwise setting a colour
      // would make an icon appear that was never added.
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
  // The time comes from the model's clock, not the system's, so a balloon's date follows the
  // model's time.
  const std::string at = common::FormatRFC3339(ModelWall().Now());
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (auto e = mustBeTray(db, w)) return e;
      if (auto e = run(db, "INSERT INTO balloons(session, at, title, body) VALUES (?1, ?2, ?3, ?4)",
                       [&](detail::Stmt& s) { s.Bind(1, int64_t(w.session)).Bind(2, at).Bind(3, title).Bind(4, text); }))
        return e;
      // Trimmed in the same transaction as the insert, so the new row and the cut in the session's
      // list take effect together.
      return trim(db, "balloons", w.session);
    });
  });
}

Error deleteIcon(const Who& w) {
  if (auto e = needDesktop(w)) return e;
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (auto e = mustBeTray(db, w)) return e;
      // Back to the values that addIcon reads as no icon: with -1 in the icon column, any process
      // of the session that passes its checks may add one next.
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
  // The lock state is read apart from the transaction below, and is returned even to a caller that
  // has no icon and so gets no inputs.
  for (const auto& s : *sessions)
    if (s.id == w.session) out.locked = s.locked;
  auto err = withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      // The session's notifications reach a window without an icon too; the inputs are the
      // icon's.
      if (mustBeTray(db, w)) return {};
      // Ordered by seq, so the caller sees the inputs in sequence. Each seq is what it later
      // passes to answer.
      auto st = db.Prepare("SELECT seq, kind, id FROM inputs WHERE session = ?1 AND state = 0 ORDER BY seq");
      if (!st) return st.error();
      st->Bind(1, int64_t(w.session));
      for (;;) {
        auto row = st->Step();
        if (!row) return row.error();
        if (!*row) break;
        out.inputs.push_back({st->Int(0), st->Text(1), uint32_t(st->Int(2))});
      }
      // In the same transaction as the select: otherwise an input added between the two would be
      // marked as taken without having been returned. Once marked, an input is not handed out
      // again.
      return run(db, "UPDATE inputs SET state = 1 WHERE session = ?1 AND state = 0",
                 [&](detail::Stmt& s) { s.Bind(1, int64_t(w.session)); });
    });
  });
  if (err) return err;
  return out;
}

Error answer(const Who& w, int64_t seq, std::string_view error, const std::vector<DesktopMenuItem>& items) {
  if (auto e = needDesktop(w)) return e;
  if (auto e = checkText(error)) return e;
  // The item count and each text are checked before anything is serialised or the database is
  // opened.
  if (items.size() > kMaxMenu) return Error::New("bureau : menu trop long");
  for (const auto& it : items)
    if (auto e = checkText(it.text)) return e;
  const std::string body = common::DumpJson(Json{{"error", std::string(error)}, {"items", itemsJson(items)}});
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (auto e = mustBeTray(db, w)) return e;
      // Only an input that was taken and not yet answered matches. A second answer to seq 12 finds
      // state 2 and changes no row, and the session condition keeps a caller away from another
      // session's inputs.
      return run(db, "UPDATE inputs SET state = 2, answer = ?1 WHERE seq = ?2 AND session = ?3 AND state = 1",
                 [&](detail::Stmt& s) { s.Bind(1, body).Bind(2, seq).Bind(3, int64_t(w.session)); });
    });
  });
}

// "Local\NAME" and a bare NAME live in the session's namespace, "Global\NAME" in the machine's.
Result<std::string> mutexKey(uint32_t session, std::string_view name) {
  // In session 3, "app" and "Local\app" both give the key "L3\app", while "Global\app" gives
  // "G\app" in every session. As the base may hold no backslash, the one in the key always
  // separates the space from the name.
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
    // The lookup and the insert share a transaction, so two processes asking for the same name
    // cannot both find it free.
    return db.Tx([&]() -> Error {
      auto st = db.Prepare("SELECT pid, start FROM mutexes WHERE key = ?1");
      if (!st) return st.error();
      st->Bind(1, *key);
      auto row = st->Step();
      if (!row) return row.error();
      // A holder that has ended has abandoned it: the mutex is free again.
      if (*row && alive(uint32_t(st->Int(0)), st->Int(1))) return kErrAlreadyExists;
      // REPLACE overwrites the row left by a holder that has ended.
      return run(db, "INSERT OR REPLACE INTO mutexes(key, session, pid, start) VALUES (?1, ?2, ?3, ?4)",
                 [&](detail::Stmt& s) { s.Bind(1, *key).Bind(2, int64_t(w.session)).Bind(3, int64_t(w.pid)).Bind(4, start); });
    });
  });
  if (err) return err;
  return *key;
}

Error releaseMutex(const Who& w, std::string_view key) {
  return withDb([&](Db& db) -> Error {
    // The pid condition means that a process removes only its own hold; a key held by another
    // process, or by none, matches no row. A single statement needs no explicit transaction.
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
    // uid 0 may note a process of any account, but the process must still be found. The ended
    // branch skips this query, since a process that has ended may no longer be there to look up.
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
                         // The arguments are stored as one JSON array in a single column, which
                         // keeps their order and their boundaries even when they contain spaces.
                         s.Bind(1, int64_t(w.session)).Bind(2, int64_t(pid)).Bind(3, start).Bind(4, view).Bind(
                             5, common::DumpJson(Json(args)));
                       }))
        return e;
      return trim(db, "windows", w.session);
    });
  });
}

// The six events of the colour filter's shortcut, in order.
constexpr std::string_view kShortcut = "5Bd,A2d,43d,43u,A2u,5Bu,";

// Adds one event to the session's stored key sequence and, when the shortcut is complete, flips
// the filter's active value. The sequence lives in the database because each event arrives in a
// separate call.
Error sendKey(const Who& w, uint16_t vk, bool up) {
  if (auto e = needDesktop(w)) return e;
  auto sessions = ModelSessions();
  if (!sessions) return sessions.error();
  std::optional<ModelSession> me;
  for (const auto& s : *sessions)
    if (s.id == w.session) me = s;
  if (!me) return kErrSessionNotFound;
  char tok[16];
  // A token is at least two upper-case hex digits, then d or u, then a comma. The longest, such as
  // "FFFFu,", takes 6 characters and fits the buffer.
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
        // Dropping the partial sequence stops keys pressed before the lock from joining those
        // pressed after the unlock.
        keys.clear();
      } else {
        keys += tok;
        // A wrong event restarts the match instead of just ending it. After "5Bd,A2d," a second
        // "5Bd," breaks the prefix but is itself a valid start, so keys becomes "5Bd,"; any other
        // wrong event leaves it empty.
        if (!kShortcut.starts_with(keys)) keys = kShortcut.starts_with(tok) ? std::string(tok) : "";
        if (keys == kShortcut) {
          whole = true;
          keys.clear();
        }
      }
      // On conflict only keys is updated, so the row's broken flag survives each event.
      return run(db,
                 "INSERT INTO filters(session, keys) VALUES (?1, ?2) ON CONFLICT(session) DO UPDATE SET keys = ?2",
                 [&](detail::Stmt& s) { s.Bind(1, int64_t(w.session)).Bind(2, keys); });
    });
  });
  if (err) return err;
  // With broken set, the events are still followed and a complete shortcut is consumed, but
  // nothing changes and the call succeeds.
  if (!whole || broken) return {};
  // The filter values are looked up by the account's sid, not by session, and only after the
  // transaction has succeeded. A disabled hotkey is not an error.
  FilterValues f = readFilter(me->sid);
  if (!f.hotkey) return {};
  return writeActive(me->sid, !f.active);
}

Result<DesktopPoll> pollFrom(const Json& j) {
  DesktopPoll p;
  auto locked = broker::ArgBool(j, "locked");
  if (!locked) return locked.error();
  p.locked = *locked;
  auto it = j.find("inputs");
  if (it == j.end() || !it->is_array()) return common::JsonTypeError("inputs");
  for (const auto& e : *it) {
    // The bound of INT64_MAX makes the cast to a signed seq below lossless. One invalid entry
    // rejects the whole poll, so no input is dropped silently.
    auto seq = broker::ArgUint(e, "seq", INT64_MAX);
    auto kind = broker::ArgText(e, "kind");
    auto id = broker::ArgUint(e, "id", UINT32_MAX);
    if (!seq || !kind || !id) return common::JsonTypeError("inputs");
    p.inputs.push_back({int64_t(*seq), *kind, uint32_t(*id)});
  }
  return p;
}
Json pollJson(const DesktopPoll& p) {
  // Started as an array so that a poll without inputs is sent as [] and not null, which pollFrom
  // would refuse.
  Json arr = Json::array();
  for (const auto& i : p.inputs) arr.push_back({{"seq", i.seq}, {"kind", i.kind}, {"id", i.id}});
  return {{"locked", p.locked}, {"inputs", arr}};
}

}  // namespace desktop_impl

using namespace desktop_impl;

namespace {

// ---- Through the broker.

Error remoteDo(std::string_view op, Json args) {
  const Json env = detail::EnvArgs();
  // The values of EnvArgs are written last, so they replace an argument of the same name. args is
  // a copy, and the caller's object stays unchanged.
  for (auto it = env.begin(); it != env.end(); ++it) args[it.key()] = *it;
  return broker::Call(op, args).error();
}

// Prepares the arguments as remoteDo does, but keeps the reply's result for callers that need more
// than success or failure.
Result<Json> remoteCall(std::string_view op, Json args) {
  const Json env = detail::EnvArgs();
  for (auto it = env.begin(); it != env.end(); ++it) args[it.key()] = *it;
  return broker::Call(op, args);
}

}  // namespace

uint32_t TickCount() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  // CLOCK_BOOTTIME also counts time spent suspended. 5 s and 250,000,000 ns give 5250. The cast
  // wraps to 0 after 2^32 ms, about 49.7 days, so elapsed time must come from unsigned 32-bit
  // subtraction: 10 - 4294967290 gives 16.
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

Error SendKey(uint16_t vk, bool up) {
  if (broker::Remote()) return remoteDo("desktop.key", {{"vk", vk}, {"up", up}});
  return sendKey(directWho(), vk, up);
}

// The icon goes over the wire in hex because it is binary, and a JSON string must be valid text.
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


Result<DesktopPoll> DesktopTake() {
  if (broker::Remote()) {
    auto r = remoteCall("desktop.take", Json::object());
    if (!r) return r.error();
    // The reply is parsed member by member, so a malformed one becomes an error and not a
    // half-filled poll.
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
    // The range is checked on 64 bits before the cast, so a too large reply is an error and not a
    // wrapped tick.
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
  // Cleared before the release, so a second Close does nothing. The outcome of the release is
  // ignored because Close has no way to report it.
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
    // The session is given as 0 because the reply holds only the key. Close needs nothing more, as
    // the key already carries the namespace.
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

}  // namespace velmora::platform
