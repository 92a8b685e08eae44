// The model's side of the desktops: what the child does to the tray (inputs, idleness, the
// foreground program, the colour filter) and what the operator sees, LocalSystem's alone.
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

// Counterpart of stateFrom: the two must agree on key names. The "icon" key is written only when
// there is an icon, so its absence carries the empty optional across the wire.
Json stateJson(const DesktopState& s) {
  Json b = Json::array(), w = Json::array();
  for (const auto& x : s.balloons) b.push_back({{"at", x.at}, {"title", x.title}, {"text", x.text}});
  for (const auto& x : s.windows) w.push_back({{"pid", x.pid}, {"running", x.running}, {"view", x.view}, {"args", x.args}});
  Json j = {{"tip", s.tip}, {"balloons", b}, {"windows", w}, {"idle", s.idleSec}, {"foreground", s.foreground}};
  if (s.icon) j["icon"] = *s.icon;
  j["filter"] = {{"active", s.filterActive}, {"type", s.filterType}, {"byus", s.grayByUs}};
  return j;
}

// Rebuilds the state from the broker's reply. The tip, idle and foreground keys are required; a
// missing icon, filter, balloons or windows leaves the field at its default. One badly typed
// element refuses the whole reply, so a caller never gets a half-filled state.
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
    // Colours are 24-bit: 0xFFFFFF is the largest accepted.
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
    // The contains test must come before w["args"]: indexing a const JSON object needs the key to
    // exist.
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

// Gathers one session's state from the store, the registry and /proc. The session must exist,
// otherwise the caller gets an error rather than an empty desktop. Store and idle failures are
// returned, while an unreadable filter or a missing foreground program leaves defaults.
Result<DesktopState> show(uint32_t session) {
  if (auto sid = sessionSid(session); !sid) return sid.error();
  DesktopState out;
  auto err = withDb([&](Db& db) -> Error {
    // A session without a row here is normal: it has no icon and an empty tip, and its journals
    // are still read.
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
    // The inner query picks the newest kKeep rows, the outer one puts them back in the order they
    // happened. With seq 1 to 25 stored, the result is 6 to 25, oldest first.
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
      // A process killed before it could record its end still has ended = 0, so the pid and start
      // are checked too.
      w.running = ws->Int(2) == 0 && alive(w.pid, ws->Int(1));
      w.view = ws->Text(3);
      // Arguments that do not parse as an array leave the list empty; the window is still
      // reported.
      auto args = common::ParseJson(ws->Text(4));
      if (args && args->is_array())
        for (const auto& a : *args)
          if (a.is_string()) w.args.push_back(a.get<std::string>());
      out.windows.push_back(std::move(w));
    }
    return {};
  });
  if (err) return err;
  // lastInput and foreground each go through withDb themselves, so they are called only after the
  // block above has released the connection's lock.
  auto last = lastInput(session);
  if (!last) return last.error();
  // Whole seconds, rounded down: 30999 ms gives 30. When no input time is stored, lastInput
  // returns the current tick and this comes out at about 0.
  out.idleSec = (TickCount() - *last) / 1000u;
  if (auto sid = sessionSid(session)) {
    FilterValues f = readFilter(*sid);
    out.filterActive = f.active;
    out.filterType = f.type;
    out.grayByUs = f.byUs;
  }
  // No foreground program is an ordinary state, so the error is dropped and the name stays empty.
  if (auto fg = foreground(session)) {
    std::string name = *fg;
    // Either separator ends the directory part, and only ASCII letters are lowered:
    // "C:\Jeux\Jeu.EXE" becomes "jeu.exe", while the bytes of accented letters stay as they are.
    if (auto cut = name.find_last_of("\\/"); cut != std::string::npos) name = name.substr(cut + 1);
    for (auto& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    out.foreground = name;
  }
  return out;
}

// Tells whether the process that registered the icon still runs, whatever the icon column holds. A
// store error counts as no tray.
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

// Removes an input nobody waits for any more. The seq is unique over all sessions, so it is enough
// to find the row; send ignores a failure here because its own outcome is already decided.
Error dropInput(int64_t seq) {
  return withDb([&](Db& db) { return run(db, "DELETE FROM inputs WHERE seq = ?1", [&](detail::Stmt& s) { s.Bind(1, seq); }); });
}

// Queues an input row for the session's tray, then polls that row until its state is 2 and reads
// the answer from it. The store's lock is taken anew for each look and is free during the sleeps.
// Each way out after the insert tries to delete the row.
Result<std::vector<DesktopMenuItem>> send(uint32_t session, std::string_view kind, uint32_t id,
                                          std::chrono::milliseconds timeout) {
  if (kind != "menu" && kind != "click" && kind != "tray-click" && kind != "balloon-click" && kind != "taskbar-created")
    return Error::New("bureau : entrée inconnue");
  // Checked before the insert, so nothing is queued for a session without a running tray.
  if (!trayAlive(session)) return NoTrayError(session);
  int64_t seq = 0;
  auto err = withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      // Only the icon column is reset. tray_pid and tray_start stay, so the same process still
      // passes trayAlive and can answer this input.
      if (kind == "taskbar-created") {
        // The shell restarted: every icon is gone until its program adds it again.
        if (auto e = run(db, "UPDATE desktops SET icon = -1 WHERE session = ?1",
                         [&](detail::Stmt& s) { s.Bind(1, int64_t(session)); }))
          return e;
      }
      if (auto e = run(db, "INSERT INTO inputs(session, kind, id) VALUES (?1, ?2, ?3)",
                       [&](detail::Stmt& s) { s.Bind(1, int64_t(session)).Bind(2, kind).Bind(3, int64_t(id)); }))
        return e;
      // Read before the lock is released: another insert on this connection would replace the
      // value. seq is the table's INTEGER PRIMARY KEY, hence its rowid.
      seq = sqlite3_last_insert_rowid(db.raw());
      return {};
    });
  });
  if (err) return err;
  // The steady clock keeps the wait independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto nextCheck = std::chrono::steady_clock::now();
  for (;;) {
    auto done = withDb([&](Db& db) -> Result<std::optional<std::string>> {
      auto st = db.Prepare("SELECT state, answer FROM inputs WHERE seq = ?1");
      if (!st) return st.error();
      st->Bind(1, seq);
      auto row = st->Step();
      if (!row) return row.error();
      // A row that has vanished is treated like one not yet answered. If clear removed it, the
      // desktops row went as well, so the trayAlive check below ends the wait.
      if (!*row || st->Int(0) != 2) return std::optional<std::string>{};
      return std::optional<std::string>(st->Text(1));
    });
    if (!done) {
      (void)dropInput(seq);
      return done.error();
    }
    // The answer is looked at before the tray check and the deadline, so one written just before
    // the tray ended still counts, and even a zero timeout gets one look.
    if (*done) {
      (void)dropInput(seq);
      auto j = common::ParseJson(**done);
      if (!j || !j->is_object()) return Error::New("bureau : réponse invalide de l'icône");
      // The answer must hold an "error" text, empty on success; a non-empty one becomes the
      // caller's error. Missing items mean an empty menu.
      auto error = broker::ArgText(*j, "error");
      if (!error) return error.error();
      if (!error->empty()) return Error::New(*error);
      return itemsFrom(j->value("items", Json::array()));
    }
    auto now = std::chrono::steady_clock::now();
    // The tray check costs another query and a /proc read, so it runs every 200 ms, about one pass
    // in ten, rather than on every 20 ms pass.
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

// Stores the tick of a pretended last input. Without secs the column becomes NULL, which lastInput
// reads as input going on right now.
Error setIdle(uint32_t session, std::optional<uint32_t> secs) {
  if (auto sid = sessionSid(session); !sid) return sid.error();
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      // An UPDATE that matches no row succeeds without changing anything, so the row has to exist
      // first.
      if (auto e = ensureRow(db, session)) return e;
      if (!secs)
        return run(db, "UPDATE desktops SET last_input = NULL WHERE session = ?1",
                   [&](detail::Stmt& s) { s.Bind(1, int64_t(session)); });
      // Wraps on purpose when the idle time exceeds the tick count: at tick 10000 with 30 seconds,
      // 4294947296 is stored, and a 32-bit subtraction from a later tick gives the right distance
      // back.
      const uint32_t tick = TickCount() - uint32_t(uint64_t(*secs) * 1000u);
      return run(db, "UPDATE desktops SET last_input = ?1 WHERE session = ?2",
                 [&](detail::Stmt& s) { s.Bind(1, int64_t(tick)).Bind(2, int64_t(session)); });
    });
  });
}

// Sets the foreground program by process or by image name; the public wrappers fill in just one of
// them. foreground looks at the pid first and uses the image only when the pid is 0. With neither,
// the session has no foreground program.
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
    // The start pins this instance of the pid. If the process ended since the query, -1 is stored,
    // and alive refuses negative starts.
    start = startOf(pid);
  }
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      if (auto e = ensureRow(db, session)) return e;
      // All three columns are written together so that nothing of the previous choice remains.
      return run(db, "UPDATE desktops SET fg_pid = ?1, fg_start = ?2, fg_image = ?3 WHERE session = ?4",
                 [&](detail::Stmt& s) { s.Bind(1, int64_t(pid)).Bind(2, start).Bind(3, image).Bind(4, int64_t(session)); });
    });
  });
}

// Empties a desktop: the icon file, then the rows in one Tx. The session is not looked up, so this
// also works for an id that has no open session.
Error clear(uint32_t session) {
  std::error_code ec;
  std::filesystem::remove(icoPath(session), ec);
  return withDb([&](Db& db) -> Error {
    return db.Tx([&]() -> Error {
      // Names each table of kSchema, all of which are keyed or filtered by session. A table added
      // there must be added here, or its rows pass to the next session with the same id.
      for (std::string_view t : {"desktops", "balloons", "windows", "inputs", "mutexes", "filters"})
        if (auto e = run(db, "DELETE FROM " + std::string(t) + " WHERE session = ?1",
                         [&](detail::Stmt& s) { s.Bind(1, int64_t(session)); }))
          return e;
      return {};
    });
  });
}

// The filter lives in the user's registry hive, not in the store; readFilter reads the same value
// back for show.
Error setColorFilter(uint32_t session, bool active) {
  auto sid = sessionSid(session);
  if (!sid) return sid.error();
  return writeActive(*sid, active);
}

// The upsert touches only the broken column, so an existing row keeps its keys.
Error setBroken(uint32_t session, bool broken) {
  if (auto s = sessionSid(session); !s) return s.error();
  return withDb([&](Db& db) {
    return run(db,
               "INSERT INTO filters(session, broken) VALUES (?1, ?2) ON CONFLICT(session) DO UPDATE SET broken = ?2",
               [&](detail::Stmt& s) { s.Bind(1, int64_t(session)).Bind(2, int64_t(broken)); });
  });
}

Error modelOnly() { return ::geteuid() == 0 ? Error{} : kErrPrivilegeNotHeld; }

}  // namespace desktop_impl

using namespace desktop_impl;


// Remote callers go through the broker and parse its JSON reply; others work on the store
// directly. The functions below follow the same split, except DesktopIconFile.
Result<DesktopState> DesktopShow(uint32_t session) {
  if (broker::Remote()) {
    auto r = broker::Call("desktop.show", {{"session", session}});
    if (!r) return r.error();
    return stateFrom(*r);
  }
  return show(session);
}

// Has no broker route and needs effective uid 0. A file that cannot be opened gives an empty
// string, not an error.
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
    // The key is left out when there is no value, which keeps "input going on" distinct from 0
    // seconds.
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

}  // namespace velmora::platform
