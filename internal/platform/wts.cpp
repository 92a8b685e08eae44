/*
 * Keeps the user sessions as rows of the machine database and answers the session calls from them,
 * adding session 0 and the listener, which have no row. Public calls that need the database first
 * test broker::Remote(): when it holds, the call travels as a named operation with JSON arguments
 * and the reply is converted back; otherwise the table is used directly under the connection's
 * mutex, and changes need effective uid 0. A logon inserts the row and a logoff deletes it, and
 * both then empty the desktop of that id, after the mutex is released.
 */
#include "internal/platform/wts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/platform/accounts_db.h"
#include "internal/common/codec.h"
#include "internal/platform/broker_client.h"
#include "internal/platform/broker_json.h"
#include "internal/platform/desktop.h"
#include "internal/platform/process.h"
#include "internal/platform/root.h"

namespace velmora::platform {

using common::Error;
using common::Result;

// Windows' own texts for these errors.
const Error kErrNoToken = Error::New("Tentative de référencer un jeton qui n'existe pas.");
const Error kErrSessionNotFound = Error::New("Le nom de session spécifié est introuvable.");
const Error kErrPrivilegeNotHeld = Error::New("Le client ne dispose pas d'un privilège nécessaire.");

namespace {

bool isRoot() {
  return ::geteuid() == 0;
}

// where is pasted into the SQL, so it must be fixed text: either empty or a clause with the single
// parameter ?1. The mutex is held until return, so callers must not hold it already.
Result<std::vector<ModelSession>> loadSessions(std::string_view where, int64_t arg) {
  auto conn = detail::MachineDb();
  if (!conn) return conn.error();
  std::lock_guard l((*conn)->mu);
  auto st = (*conn)->db->Prepare("SELECT id, sid, state, locked FROM sessions " + std::string(where) +
                                 " ORDER BY id");
  if (!st) return st.error();
  if (!where.empty()) st->Bind(1, arg);
  std::vector<ModelSession> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) break;
    ModelSession s;
    s.id = uint32_t(st->Int(0));
    s.sid = st->Text(1);
    s.state = static_cast<ConnectState>(st->Int(2));
    s.locked = st->Int(3) != 0;
    out.push_back(std::move(s));
  }
  return out;
}

Result<ModelSession> findSession(uint32_t id) {
  // Neither session 0 nor the listener has a row, so both end here as unknown; 65535 is the
  // highest id that is looked up.
  if (id == 0 || id >= kListenerSessionId) return kErrSessionNotFound;
  auto r = loadSessions("WHERE id = ?1", id);
  if (!r) return r.error();
  if (r->empty()) return kErrSessionNotFound;
  return r->front();
}

// The statement must take the new value as ?1 and the session id as ?2, the reverse of the
// argument order here.
Error update(std::string_view sql, uint32_t id, int64_t v) {
  auto conn = detail::MachineDb();
  if (!conn) return conn.error();
  std::lock_guard l((*conn)->mu);
  auto& db = *(*conn)->db;
  return db.Tx([&]() -> Error {
    auto st = db.Prepare(sql);
    if (!st) return st.error();
    st->Bind(1, v).Bind(2, int64_t(id));
    if (auto err = st->Run()) return err;
    // SQLite counts the rows matched, even when the value stays the same: locking a locked session
    // succeeds, and 0 means there is no such id.
    if (sqlite3_changes(db.raw()) == 0) return kErrSessionNotFound;
    return {};
  });
}

// Low byte first: 65536 (0x00010000) is written as 00 00 01 00. The buffer must already reach at +
// 4.
void putLe32(std::string& buf, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) buf[at + i] = char((v >> (8 * i)) & 0xff);
}

// Writes an ASCII-or-UTF-8 name as UTF-16LE into a fixed field, truncated to leave its NUL.
void putWide(std::string& buf, size_t at, size_t chars, std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size() && n + 1 < chars; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) continue;  // the diagnostics only need ASCII names
    // Only the low byte of each unit is written, so the field must be zero beforehand. Both bytes
    // of an é are skipped, which turns "Léa" into "La".
    buf[at + 2 * n] = char(c);
    ++n;
  }
}

// Makes drive_c/Users/<name>/AppData/{Local,Roaming} owned by the account.
void makeProfile(const Account& a) {
  namespace fs = std::filesystem;
  fs::path home = Root() / "drive_c" / "Users" / a.name;
  std::error_code ec;
  for (const char* sub : {"AppData/Local", "AppData/Roaming"}) fs::create_directories(home / sub, ec);
  if (!isRoot() || !a.uid) return;
  // Parents come before children. Only real folders still owned by root are handed over: lstat and
  // lchown do not follow a link, and a folder that already has another owner keeps it. The group
  // stays as it is (-1).
  for (fs::path p : {home, home / "AppData", home / "AppData/Local", home / "AppData/Roaming"}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0)
      if (::lchown(p.c_str(), *a.uid, gid_t(-1)) != 0) continue;
  }
}

common::Json sessionArgs(uint32_t id) { return {{"session", id}}; }

// Calls through the broker that answer nothing but an error.
Error remoteDo(std::string_view op, const common::Json& args) { return broker::Call(op, args).error(); }

Result<uint32_t> remoteId(std::string_view op, const common::Json& args) {
  auto r = broker::Call(op, args);
  if (!r) return r.error();
  // The range is tested before narrowing, since 4294967296 would otherwise become 0, the services'
  // session.
  if (!r->is_number_unsigned() || r->get<uint64_t>() > UINT32_MAX) return common::JsonTypeError("");
  return uint32_t(r->get<uint64_t>());
}

}  // namespace

namespace detail {

std::optional<uint32_t> EnvSession() {
  const char* env = std::getenv(std::string(kSessionEnv).c_str());
  if (!env) return std::nullopt;
  std::string_view v(env);
  // Nine digits at most keep the value (up to 999999999) within uint32_t and stoul from throwing.
  // Empty text, "-1" or "2a" count as no session named.
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return uint32_t(std::stoul(std::string(v)));
}

common::Json EnvArgs() {
  common::Json a = common::Json::object();
  if (auto id = EnvSession()) a["env_session"] = *id;
  return a;
}

Result<uint32_t> SessionOf(const Account& me, std::optional<uint32_t> named) {
  if (me.uid && *me.uid == 0) return 0u;
  auto mine = loadSessions("", 0);
  if (!mine) return mine.error();
  // Other accounts' sessions are dropped before the named one is looked for, so the environment
  // cannot place a process in a session that is not its account's. With sessions 2 and 5, naming 5
  // gives 5, while naming 3 gives 2, the lowest.
  std::erase_if(*mine, [&](const ModelSession& s) { return s.sid != me.sid; });
  if (named)
    for (const auto& s : *mine)
      if (s.id == *named) return *named;
  return mine->empty() ? 0u : mine->front().id;
}

}  // namespace detail

Result<std::vector<WtsSessionEntry>> WtsEnumerateSessions() {
  if (broker::Remote()) {
    auto r = broker::Call("wts.enum", common::Json::object());
    if (!r) return r.error();
    return broker::ListFrom<WtsSessionEntry>(*r, broker::EntryFrom);
  }
  auto sessions = loadSessions("", 0);
  if (!sessions) return sessions.error();
  std::vector<WtsSessionEntry> out;
  out.push_back({0, ConnectState::Disconnected, "Services"});
  for (const auto& s : *sessions)
    out.push_back({s.id, s.state,
                   s.state == ConnectState::Disconnected
                       ? ""
                       : (s.id == 1 ? "Console" : "RDP-Tcp#" + std::to_string(s.id))});
  out.push_back({kListenerSessionId, ConnectState::Listen, "RDP-Tcp"});
  return out;
}

Result<Account> WtsQueryUserToken(uint32_t sessionId) {
  if (broker::Remote()) {
    auto r = broker::Call("wts.token", sessionArgs(sessionId));
    if (!r) return r.error();
    return broker::AccountFrom(*r);
  }
  if (!isRoot()) return kErrPrivilegeNotHeld;
  if (sessionId == 0) return kErrNoToken;
  auto s = findSession(sessionId);
  if (!s) return s.error();
  auto a = AccountBySid(s->sid);
  // A session whose account no longer exists is reported like one without a user; other lookup
  // errors pass unchanged.
  if (!a) return a.error().Is(kErrAccountNotFound) ? Result<Account>(kErrNoToken) : a;
  return a;
}

Result<std::string> WtsQueryUserName(uint32_t sessionId) {
  if (sessionId == 0 || sessionId == kListenerSessionId) return std::string();
  if (broker::Remote()) {
    auto r = broker::Call("wts.username", sessionArgs(sessionId));
    if (!r) return r.error();
    if (!r->is_string()) return common::JsonTypeError("");
    return r->get<std::string>();
  }
  auto s = findSession(sessionId);
  if (!s) return s.error();
  auto a = AccountBySid(s->sid);
  if (!a) return a.error();
  return a->name;
}

Result<std::string> WtsQuerySessionInfoEx(uint32_t sessionId) {
  if (broker::Remote()) {
    auto r = broker::Call("wts.infoex", sessionArgs(sessionId));
    if (!r) return r.error();
    if (!r->is_string()) return common::JsonTypeError("");
    // The record is binary and a JSON string must be UTF-8, so it crosses the broker as hex.
    return common::HexDecode(r->get<std::string>());
  }
  // sizeof(WTSINFOEXW) on 64-bit Windows.
  constexpr size_t kSize = 232;
  std::string rec(kSize, '\0');
  // Bytes 4 to 7 stay zero: the data after the level word holds 64-bit fields and so starts at
  // byte 8.
  putLe32(rec, 0, 1);
  putLe32(rec, 8, sessionId);
  if (sessionId == 0 || sessionId == kListenerSessionId) {
    putLe32(rec, 12, uint32_t(sessionId == 0 ? ConnectState::Disconnected : ConnectState::Listen));
    putLe32(rec, 16, 0xFFFFFFFFu);
    putWide(rec, 20, 33, sessionId == 0 ? "Services" : "RDP-Tcp");
    return rec;
  }
  auto s = findSession(sessionId);
  if (!s) return s.error();
  putLe32(rec, 12, uint32_t(s->state));
  putLe32(rec, 16, s->locked ? 0u : 1u);
  auto name = WtsQueryUserName(sessionId);
  // The station name takes 33 units of 2 bytes from byte 20, so the user name starts at 86, with
  // room for 20 characters and a NUL. A failed name lookup leaves it empty instead of failing the
  // whole record.
  putWide(rec, 20 + 66, 21, name ? *name : "");
  return rec;
}

Error WtsLogoffSession(uint32_t sessionId) {
  if (broker::Remote()) return remoteDo("wts.logoff", sessionArgs(sessionId));
  if (!isRoot()) return kErrPrivilegeNotHeld;
  // This comes before any process is ended: it refuses session 0, the listener and unknown ids, so
  // the services' processes are not touched.
  auto s = findSession(sessionId);
  if (!s) return s.error();
  // Processes first, so nothing of the session outlives it; a process that is already gone
  // is no failure.
  if (auto procs = ProcessSnapshot())
    for (const auto& p : *procs)
      if (p.sessionId == sessionId && p.uid != 0) (void)TerminateProcess(p.pid, 1);
  auto conn = detail::MachineDb();
  if (!conn) return conn.error();
  {
    std::lock_guard l((*conn)->mu);
    auto st = (*conn)->db->Prepare("DELETE FROM sessions WHERE id = ?1");
    if (!st) return st.error();
    st->Bind(1, int64_t(sessionId));
    if (auto err = st->Run()) return err;
  }
  // Session ids are reused: nothing of this desktop may show in the next session's. (Outside
  // the machine file's lock: the desktop's calls never hold both.)
  return DesktopClear(sessionId);
}

Error WtsDisconnectSession(uint32_t sessionId) {
  if (broker::Remote()) return remoteDo("wts.disconnect", sessionArgs(sessionId));
  if (!isRoot()) return kErrPrivilegeNotHeld;
  // State 4 is ConnectState::Disconnected. One statement sets both columns, so the session is not
  // seen disconnected but still unlocked.
  return update("UPDATE sessions SET state = 4, locked = ?1 WHERE id = ?2", sessionId, 1);
}

Result<uint32_t> CurrentSessionId() {
  if (broker::Remote()) return remoteId("wts.current", detail::EnvArgs());
  uint32_t uid = ::geteuid();
  // The effective uid decides, whatever the environment names: uid 0 is in session 0.
  if (uid == 0) return 0u;
  auto me = AccountByUid(uid);
  if (!me) return me.error().Is(kErrAccountNotFound) ? Result<uint32_t>(0u) : me.error();
  return detail::SessionOf(*me, detail::EnvSession());
}

Error LockWorkStation() {
  if (broker::Remote()) return remoteDo("wts.lockws", detail::EnvArgs());
  auto id = CurrentSessionId();
  if (!id) return id.error();
  // Session 0 has no row, so going on would report an unknown session instead of a refusal.
  if (*id == 0) return kErrAccessDenied;
  return ModelSetLocked(*id, true);
}

Result<std::vector<ModelSession>> ModelSessions() {
  if (broker::Remote()) {
    auto r = broker::Call("session.list", common::Json::object());
    if (!r) return r.error();
    return broker::ListFrom<ModelSession>(*r, broker::SessionFrom);
  }
  return loadSessions("", 0);
}

Result<uint32_t> ModelLogon(std::string_view accountName) {
  if (broker::Remote()) return remoteId("session.logon", {{"name", std::string(accountName)}});
  if (!isRoot()) return kErrPrivilegeNotHeld;
  auto a = AccountByName(accountName);
  if (!a) return a.error();
  if (a->sid == kLocalSystemSid || !a->uid) return Error::New("ouverture de session : compte sans uid");
  if (!a->enabled) return Error::New("ouverture de session : compte désactivé");
  // The account checks come first, so that a refused logon creates no folders.
  makeProfile(*a);
  auto conn = detail::MachineDb();
  if (!conn) return conn.error();
  std::unique_lock l((*conn)->mu);
  auto& db = *(*conn)->db;
  int64_t id = 0;
  auto err = db.Tx([&]() -> Error {
    // coalesce makes the first id 1 in an empty table. With ids 1 and 3 the next is 4, but once 3
    // has logged off it is 2, which is how ids come back. The two zeros are Active and unlocked.
    auto st = db.Prepare("INSERT INTO sessions SELECT coalesce(max(id), 0) + 1, ?1, 0, 0 FROM sessions");
    if (!st) return st.error();
    st->Bind(1, a->sid);
    if (auto e = st->Run()) return e;
    // Read under the same lock as the insert, since a later insert on this connection would
    // replace the value.
    id = sqlite3_last_insert_rowid(db.raw());
    return {};
  });
  l.unlock();
  if (err) return err;
  // A new session starts with an empty desktop, whatever an earlier one with its id left.
  if (auto e = DesktopClear(uint32_t(id))) return e;
  return uint32_t(id);
}

Error ModelSetLocked(uint32_t sessionId, bool locked) {
  if (broker::Remote()) return remoteDo("session.setlocked", {{"session", sessionId}, {"locked", locked}});
  if (!isRoot()) return kErrAccessDenied;
  return update("UPDATE sessions SET locked = ?1 WHERE id = ?2", sessionId, locked);
}

Error ModelSetState(uint32_t sessionId, ConnectState state) {
  if (broker::Remote()) return remoteDo("session.setstate", {{"session", sessionId}, {"state", uint32_t(state)}});
  if (!isRoot()) return kErrPrivilegeNotHeld;
  if (state != ConnectState::Active && state != ConnectState::Connected &&
      state != ConnectState::Disconnected)
    return Error::New("session : état non pris en charge");
  // Disconnecting must also lock, so it has its own path. The update below leaves the lock alone:
  // a session set back to Active stays locked until ModelSetLocked clears it.
  if (state == ConnectState::Disconnected) return WtsDisconnectSession(sessionId);
  return update("UPDATE sessions SET state = ?1 WHERE id = ?2", sessionId, int64_t(state));
}

}  // namespace velmora::platform
