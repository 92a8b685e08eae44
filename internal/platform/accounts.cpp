#include "internal/platform/accounts.h"

#include <unistd.h>

#include "internal/platform/accounts_db.h"
#include "internal/platform/broker_client.h"
#include "internal/platform/broker_json.h"
#include "internal/platform/registry_codec.h"
#include "internal/platform/root.h"

namespace velmora::platform {

using common::Error;
using common::Result;

const Error kErrAccountNotFound = Error::New("compte introuvable");
const Error kErrAccountExists = Error::New("le compte existe déjà");
const Error kErrAccessDenied = Error::New("Accès refusé.");

namespace detail {

namespace {
// The three machine numbers come from SQLite's random(), seeded from the system's random
// source: they only need to differ between machines, they are not secret.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS accounts(
  rid INTEGER PRIMARY KEY, name TEXT NOT NULL, fold TEXT NOT NULL UNIQUE, uid INTEGER UNIQUE,
  enabled INTEGER NOT NULL, full_name TEXT NOT NULL, admin INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  id INTEGER PRIMARY KEY, sid TEXT NOT NULL, state INTEGER NOT NULL, locked INTEGER NOT NULL);
INSERT OR IGNORE INTO meta(k, v) VALUES('machine_sid', 'S-1-5-21-' ||
  (1000000000 + abs(random() % 3000000000)) || '-' ||
  (1000000000 + abs(random() % 3000000000)) || '-' ||
  (1000000000 + abs(random() % 3000000000)));
INSERT OR IGNORE INTO accounts VALUES(500, 'Administrator', 'administrator', NULL, 0, '', 1);
INSERT OR IGNORE INTO accounts VALUES(501, 'Guest', 'guest', NULL, 0, '', 0);
INSERT OR IGNORE INTO accounts VALUES(503, 'DefaultAccount', 'defaultaccount', NULL, 0, '', 0);
INSERT OR IGNORE INTO accounts VALUES(504, 'WDAGUtilityAccount', 'wdagutilityaccount', NULL, 0, '', 0);
)";
}  // namespace

Result<std::shared_ptr<Conn>> MachineDb() {
  auto c = SharedConn(Root() / "model" / "machine.db", kSchema);
  if (!c) return Error::Wrap("modèle de la machine", c.error());
  return c;
}

}  // namespace detail

namespace {

constexpr std::string_view kCols = "rid, name, uid, enabled, full_name, admin";

Result<std::string> prefixLocked(detail::Db& db) {
  auto st = db.Prepare("SELECT v FROM meta WHERE k = 'machine_sid'");
  if (!st) return st.error();
  auto row = st->Step();
  if (!row) return row.error();
  if (!*row) return Error::New("modèle de la machine : SID de la machine absent");
  return st->Text(0);
}

Account fromRow(const detail::Stmt& st, const std::string& prefix) {
  Account a;
  a.sid = prefix + "-" + std::to_string(st.Int(0));
  a.name = st.Text(1);
  if (!st.IsNull(2)) a.uid = uint32_t(st.Int(2));
  a.enabled = st.Int(3) != 0;
  a.fullName = st.Text(4);
  a.admin = st.Int(5) != 0;
  return a;
}

Account localSystem() {
  Account a;
  a.name = "SYSTEM";
  a.sid = std::string(kLocalSystemSid);
  a.uid = 0;
  a.admin = true;
  return a;
}

// Runs a query over the accounts table and returns every row.
template <class BindFn>
Result<std::vector<Account>> query(std::string_view where, BindFn bind) {
  auto conn = detail::MachineDb();
  if (!conn) return conn.error();
  std::lock_guard l((*conn)->mu);
  auto& db = *(*conn)->db;
  auto prefix = prefixLocked(db);
  if (!prefix) return prefix.error();
  auto st = db.Prepare("SELECT " + std::string(kCols) + " FROM accounts " + std::string(where));
  if (!st) return st.error();
  bind(*st);
  std::vector<Account> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return row.error();
    if (!*row) break;
    out.push_back(fromRow(*st, *prefix));
  }
  return out;
}

Result<Account> one(Result<std::vector<Account>> r) {
  if (!r) return r.error();
  if (r->empty()) return kErrAccountNotFound;
  return r->front();
}

Error requireRoot() {
  if (::geteuid() != 0) return Error::Wrap("comptes", kErrAccessDenied);
  return {};
}

// Runs a write over the accounts table that must touch exactly one row.
Error updateOne(std::string_view sql, std::string_view name, int64_t v) {
  if (auto err = requireRoot()) return err;
  auto conn = detail::MachineDb();
  if (!conn) return conn.error();
  std::lock_guard l((*conn)->mu);
  auto& db = *(*conn)->db;
  return db.Tx([&]() -> Error {
    auto st = db.Prepare(sql);
    if (!st) return st.error();
    st->Bind(1, v).Bind(2, regcodec::Fold(name));
    if (auto err = st->Run()) return err;
    if (sqlite3_changes(db.raw()) == 0) return kErrAccountNotFound;
    return {};
  });
}

// The same calls made through the model's broker (every account but root).
Result<Account> remoteAccount(std::string_view op, const common::Json& args) {
  auto r = broker::Call(op, args);
  if (!r) return r.error();
  return broker::AccountFrom(*r);
}

}  // namespace

Result<std::vector<Account>> ListAccounts() {
  if (broker::Remote()) {
    auto r = broker::Call("acct.list", common::Json::object());
    if (!r) return r.error();
    return broker::AccountsFrom(*r);
  }
  return query("ORDER BY rid", [](detail::Stmt&) {});
}

Result<Account> AccountByUid(uint32_t uid) {
  if (uid == 0) return localSystem();
  if (broker::Remote()) return remoteAccount("acct.byuid", {{"uid", uid}});
  return one(query("WHERE uid = ?1", [&](detail::Stmt& st) { st.Bind(1, int64_t(uid)); }));
}

Result<Account> AccountBySid(std::string_view sid) {
  if (sid == kLocalSystemSid) return localSystem();
  if (broker::Remote()) return remoteAccount("acct.bysid", {{"sid", std::string(sid)}});
  auto prefix = MachineSidPrefix();
  if (!prefix) return prefix.error();
  if (sid.size() <= prefix->size() + 1 || sid.substr(0, prefix->size()) != *prefix ||
      sid[prefix->size()] != '-')
    return kErrAccountNotFound;
  std::string_view rid = sid.substr(prefix->size() + 1);
  if (rid.size() > 10 || rid.find_first_not_of("0123456789") != std::string_view::npos)
    return kErrAccountNotFound;
  int64_t n = std::stoll(std::string(rid));
  return one(query("WHERE rid = ?1", [&](detail::Stmt& st) { st.Bind(1, n); }));
}

Result<Account> AccountByName(std::string_view name) {
  if (regcodec::Fold(name) == "system") return localSystem();
  if (broker::Remote()) return remoteAccount("acct.byname", {{"name", std::string(name)}});
  return one(query("WHERE fold = ?1", [&](detail::Stmt& st) { st.Bind(1, regcodec::Fold(name)); }));
}

Result<Account> CallerAccount() {
  return AccountByUid(::geteuid());
}

Result<std::vector<std::string>> AdministratorsMembers() {
  if (broker::Remote()) {
    auto r = broker::Call("acct.admins", common::Json::object());
    if (!r) return r.error();
    return broker::ListFrom<std::string>(*r, [](const common::Json& e) -> Result<std::string> {
      if (!e.is_string()) return common::JsonTypeError("");
      return e.get<std::string>();
    });
  }
  auto r = query("WHERE admin != 0 ORDER BY rid", [](detail::Stmt&) {});
  if (!r) return r.error();
  std::vector<std::string> out;
  for (auto& a : *r) out.push_back(a.sid);
  return out;
}

Result<std::string> MachineSidPrefix() {
  if (broker::Remote()) {
    auto r = broker::Call("acct.prefix", common::Json::object());
    if (!r) return r.error();
    if (!r->is_string()) return common::JsonTypeError("");
    return r->get<std::string>();
  }
  auto conn = detail::MachineDb();
  if (!conn) return conn.error();
  std::lock_guard l((*conn)->mu);
  return prefixLocked(*(*conn)->db);
}

Result<Account> AddAccount(std::string_view name, std::optional<uint32_t> uid, bool admin,
                           std::string_view fullName) {
  if (broker::Remote()) {
    common::Json args = {{"name", std::string(name)}, {"admin", admin}, {"full_name", std::string(fullName)}};
    if (uid) args["uid"] = *uid;
    return remoteAccount("acct.add", args);
  }
  if (auto err = requireRoot()) return err;
  if (name.empty() || name.size() > 20 ||
      name.find_first_of("\"/\\[]:;|=,+*?<>@") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return Error::New("comptes : nom de compte invalide");
  if (uid && *uid == 0) return Error::New("comptes : l'uid 0 est celui de LocalSystem");
  if (regcodec::Fold(name) == "system") return kErrAccountExists;
  auto conn = detail::MachineDb();
  if (!conn) return conn.error();
  {
    std::lock_guard l((*conn)->mu);
    auto& db = *(*conn)->db;
    auto err = db.Tx([&]() -> Error {
      auto check = db.Prepare("SELECT 1 FROM accounts WHERE fold = ?1 OR (?2 IS NOT NULL AND uid = ?2)");
      if (!check) return check.error();
      check->Bind(1, regcodec::Fold(name));
      if (uid)
        check->Bind(2, int64_t(*uid));
      else
        check->BindNull(2);
      auto row = check->Step();
      if (!row) return row.error();
      if (*row) return kErrAccountExists;
      auto st = db.Prepare(
          "INSERT INTO accounts SELECT max(coalesce(max(rid), 1000), 1000) + 1, ?1, ?2, ?3, 1, ?4, ?5 "
          "FROM accounts WHERE rid >= 1000");
      if (!st) return st.error();
      st->Bind(1, name).Bind(2, regcodec::Fold(name)).Bind(4, fullName).Bind(5, int64_t(admin));
      if (uid)
        st->Bind(3, int64_t(*uid));
      else
        st->BindNull(3);
      return st->Run();
    });
    if (err) return Error::Wrap("comptes", err);
  }
  return AccountByName(name);
}

Error SetAdmin(std::string_view name, bool admin) {
  if (broker::Remote())
    return broker::Call("acct.setflag", {{"name", std::string(name)}, {"flag", "admin"}, {"on", admin}}).error();
  return updateOne("UPDATE accounts SET admin = ?1 WHERE fold = ?2", name, admin);
}

Error SetEnabled(std::string_view name, bool enabled) {
  if (broker::Remote())
    return broker::Call("acct.setflag", {{"name", std::string(name)}, {"flag", "enabled"}, {"on", enabled}}).error();
  return updateOne("UPDATE accounts SET enabled = ?1 WHERE fold = ?2", name, enabled);
}

}  // namespace velmora::platform
