/*
 * Gives callers a Windows-style registry, either by sending each call to the broker or by working
 * directly on an SQLite file, registry.db, under the root. In the file, a path is resolved to a
 * hive root and a list of components, then walked one key at a time under the connection's mutex.
 * Writes run in a transaction that also stamps a new version on the paths concerned. Waiting for a
 * change means polling that version, so it also notices writes made by other processes.
 */
#include "internal/platform/registry.h"

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "internal/common/clock.h"
#include "internal/platform/accounts.h"
#include "internal/platform/broker_client.h"
#include "internal/platform/broker_json.h"
#include "internal/platform/registry_codec.h"
#include "internal/platform/registry_db.h"
#include "internal/platform/root.h"

namespace velmora::platform {

using common::Error;
using common::Result;

// The texts are those Windows shows for the same errors.
const Error kErrRegNotFound = Error::New("Le fichier spécifié est introuvable.");
// Windows answers access denied when a key to be deleted still has subkeys, hence a text that does
// not mention them.
const Error kErrRegHasSubkeys = Error::New("Accès refusé.");
const Error kErrRegWrongType = Error::New("registre : type de valeur inattendu");

namespace {

// These ids must match the two rows kSchema inserts into keys. Lookups start from the ids and do
// not search for the roots by name.
constexpr int64_t kMachineRoot = 1;
constexpr int64_t kUsersRoot = 2;

// Change counters are kept per folded key path, apart from the keys themselves, so that a
// watcher of a key sees its deletion and a later re-creation.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,
  UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,
  type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));
CREATE TABLE IF NOT EXISTS changes(path TEXT PRIMARY KEY, version INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);
INSERT OR IGNORE INTO meta VALUES('seq', 0);
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, 0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine');
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(2, 0, 'HKEY_USERS', 'hkey_users');
)";

// A key path resolved to its store: the hive root, the components below it, and the folded
// path used for change counters.
struct Target {
  int64_t root = kMachineRoot;
  std::vector<std::string> parts;
  // Takes the first n components, and n must not exceed parts.size(). For Software\Vendor in the
  // machine hive, 0 gives hklm, 1 gives hklm\software and 2 gives hklm\software\vendor.
  std::string changePath(size_t n) const {
    std::string p = root == kMachineRoot ? "hklm" : "hku";
    for (size_t i = 0; i < n; ++i) p += "\\" + regcodec::Fold(parts[i]);
    return p;
  }
};

// Polls a change counter until it differs from `seen`, the timeout passes or stop is requested.
// Polling keeps several processes in step without any channel between them; the interval is
// short against the delays the callers work with.
template <class CounterFn>
Result<uint64_t> pollChange(CounterFn counter, uint64_t seen, std::chrono::milliseconds timeout,
                            std::stop_token stop) {
  constexpr auto kPoll = std::chrono::milliseconds(50);
  auto& mono = common::SystemMono();
  // Measured on the monotonic clock, so setting the system time neither shortens nor stretches the
  // wait.
  auto deadline = mono.Now() + timeout;
  // Nobody notifies this pair; it exists only to make the sleep below end early when stop is
  // requested.
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    Result<uint64_t> cur = counter();
    // The counter is read before the deadline is looked at, so a change is found even with a
    // timeout of zero. A result equal to seen tells the caller that the time ran out or stop was
    // requested.
    if (!cur || *cur != seen || stop.stop_requested()) return cur;
    auto now = mono.Now();
    if (now >= deadline) return cur;
    // The last sleep is cut to the time left: a timeout of 120 ms sleeps about 50, 50 and 20 ms.
    auto wait = std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now);
    std::unique_lock lk(mu);
    // The predicate stays false, so a spurious wake-up does not end the sleep. After a stop or a
    // full interval the loop reads the counter once more before returning.
    cv.wait_for(lk, stop, wait, [] { return false; });
  }
}

// The registry of a process of any account but root: every call goes through the model's
// broker, which applies the keys' access rules for the caller's account.
class BrokerRegistry final : public Registry {
 public:
  Error CreateKey(Hive hive, std::string_view path, View view) override {
    return broker::Call("reg.create", args(hive, path, view)).error();
  }
  bool KeyExists(Hive hive, std::string_view path, View view) override {
    auto r = broker::Call("reg.exists", args(hive, path, view));
    // A failed call or a reply of another type counts as a missing key, since a bool has no room
    // for an error.
    return r && r->is_boolean() && r->get<bool>();
  }
  Result<RegValue> GetValue(Hive hive, std::string_view path, std::string_view name, View view) override {
    auto a = args(hive, path, view);
    a["name"] = std::string(name);
    auto r = broker::Call("reg.get", a);
    if (!r) return r.error();
    return broker::RegValueFrom(*r);
  }
  Error SetValue(Hive hive, std::string_view path, std::string_view name, const RegValue& value,
                 View view) override {
    // Converted first, so a value that has no JSON form is refused without a call to the broker.
    auto v = broker::ToJson(value);
    if (!v) return v.error();
    auto a = args(hive, path, view);
    a["name"] = std::string(name);
    a["value"] = std::move(*v);
    return broker::Call("reg.set", a).error();
  }
  Error DeleteValue(Hive hive, std::string_view path, std::string_view name, View view) override {
    auto a = args(hive, path, view);
    a["name"] = std::string(name);
    return broker::Call("reg.delvalue", a).error();
  }
  Error DeleteKey(Hive hive, std::string_view path, View view) override {
    return broker::Call("reg.delkey", args(hive, path, view)).error();
  }
  Error DeleteTree(Hive hive, std::string_view path, View view) override {
    return broker::Call("reg.deltree", args(hive, path, view)).error();
  }
  Result<std::vector<std::string>> SubKeys(Hive hive, std::string_view path, View view) override {
    return names("reg.subkeys", hive, path, view);
  }
  Result<std::vector<std::string>> ValueNames(Hive hive, std::string_view path, View view) override {
    return names("reg.values", hive, path, view);
  }
  Result<uint64_t> ChangeCounter(Hive hive, std::string_view path, View view) override {
    auto r = broker::Call("reg.counter", args(hive, path, view));
    if (!r) return r.error();
    if (!r->is_number_unsigned()) return Error::New("registre : réponse invalide");
    return r->get<uint64_t>();
  }
  Result<uint64_t> WaitChange(Hive hive, std::string_view path, uint64_t seen, std::chrono::milliseconds timeout,
                              std::stop_token stop, View view) override {
    // Each poll is a broker call of its own, about twenty for a wait of one second, so no single
    // request stays open for the whole wait.
    return pollChange([&] { return ChangeCounter(hive, path, view); }, seen, timeout, stop);
  }

 private:
  static common::Json args(Hive hive, std::string_view path, View view) {
    // HKCU is sent under its own name; the caller's SID is not looked up on this side.
    const char* h = hive == Hive::LocalMachine ? "HKLM" : hive == Hive::Users ? "HKU" : "HKCU";
    return {{"hive", h}, {"path", std::string(path)}, {"view", view == View::Reg32 ? 32 : 64}};
  }
  static Result<std::vector<std::string>> names(std::string_view op, Hive hive, std::string_view path, View view) {
    auto r = broker::Call(op, args(hive, path, view));
    if (!r) return r.error();
    // One entry that is not a string makes the whole list an error rather than a shorter list.
    return broker::ListFrom<std::string>(*r, [](const common::Json& e) -> Result<std::string> {
      if (!e.is_string()) return Error::New("registre : réponse invalide");
      return e.get<std::string>();
    });
  }
};

// The public methods share one course: resolve() checks the path and the right to write before the
// lock is taken, then the work runs under the connection's mutex, for changes inside write().
class SqlRegistry final : public Registry {
 public:
  explicit SqlRegistry(std::shared_ptr<detail::Conn> conn) : conn_(std::move(conn)) {}

  Error CreateKey(Hive hive, std::string_view path, View view) override {
    auto t = resolve(hive, path, view, true);
    if (!t) return wrap(t.error());
    return wrap(write([&](detail::Db& db) -> Error {
      auto id = ensureKey(db, *t);
      // A key that exists already is a success too, and then ensureKey leaves the counters alone.
      if (!id) return id.error();
      return {};
    }));
  }

  bool KeyExists(Hive hive, std::string_view path, View view) override {
    auto t = resolve(hive, path, view, false);
    if (!t) return false;
    std::lock_guard l(conn_->mu);
    auto id = findKey(*conn_->db, *t);
    // A query error reads as false as well.
    return id && id->has_value();
  }

  Result<RegValue> GetValue(Hive hive, std::string_view path, std::string_view name, View view) override {
    auto t = resolve(hive, path, view, false);
    if (!t) return wrap(t.error());
    if (auto err = regcodec::CheckValueName(name)) return err;
    std::lock_guard l(conn_->mu);
    auto& db = *conn_->db;
    auto id = existingKey(db, *t);
    if (!id) return wrap(id.error());
    auto st = db.Prepare("SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
    if (!st) return wrap(st.error());
    st->Bind(1, *id).Bind(2, regcodec::Fold(name));
    // Step has three outcomes, here and below: an error, false when there is no further row, and
    // true when a row can be read.
    auto row = st->Step();
    if (!row) return wrap(row.error());
    if (!*row) return kErrRegNotFound;
    int64_t type = st->Int(0);
    // SQLite integers have 64 bits and a registry type 32. Without this check a stored 4294967297
    // would be narrowed to type 1.
    if (type < 0 || type > 0xffffffff) return wrap(Error::New("registre : valeur illisible"));
    return regcodec::Decode(uint32_t(type), st->Text(1));
  }

  Error SetValue(Hive hive, std::string_view path, std::string_view name, const RegValue& value,
                 View view) override {
    auto t = resolve(hive, path, view, true);
    if (!t) return wrap(t.error());
    if (auto err = regcodec::CheckValueName(name)) return err;
    // Encoded before the transaction starts, so a value that cannot be encoded creates no key and
    // moves no counter.
    auto data = regcodec::Encode(value);
    if (!data) return data.error();
    return wrap(write([&](detail::Db& db) -> Error {
      auto id = ensureKey(db, *t);
      if (!id) return id.error();
      // An existing value keeps its place in the enumeration and its name's case.
      auto st = db.Prepare(
          "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
          "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
      if (!st) return st.error();
      st->Bind(1, *id)
          .Bind(2, name)
          .Bind(3, regcodec::Fold(name))
          .Bind(4, int64_t(value.type))
          .BindBlob(5, *data);
      if (auto err = st->Run()) return err;
      // Stamped even when the data is the same as before. If ensureKey has just created a key, the
      // sequence moves by two in one call; watchers only compare for a difference.
      return bump(db, *t, false);
    }));
  }

  Error DeleteValue(Hive hive, std::string_view path, std::string_view name, View view) override {
    auto t = resolve(hive, path, view, true);
    if (!t) return wrap(t.error());
    return wrap(write([&](detail::Db& db) -> Error {
      // existingKey rather than ensureKey: deleting a value must not create the key it was looked
      // for in.
      auto id = existingKey(db, *t);
      if (!id) return id.error();
      auto st = db.Prepare("DELETE FROM vals WHERE key = ?1 AND fold = ?2");
      if (!st) return st.error();
      st->Bind(1, *id).Bind(2, regcodec::Fold(name));
      if (auto err = st->Run()) return err;
      // Counts the rows of the latest statement, so it has to be read before bump() runs its own
      // updates.
      if (sqlite3_changes(db.raw()) == 0) return kErrRegNotFound;
      return bump(db, *t, false);
    }));
  }

  Error DeleteKey(Hive hive, std::string_view path, View view) override {
    return remove(hive, path, view, false);
  }
  Error DeleteTree(Hive hive, std::string_view path, View view) override {
    return remove(hive, path, view, true);
  }

  Result<std::vector<std::string>> SubKeys(Hive hive, std::string_view path, View view) override {
    // Ids grow with each insert and AUTOINCREMENT does not reuse them, so keys are listed in order
    // of creation and a re-created key comes last.
    return names(hive, path, view, "SELECT name FROM keys WHERE parent = ?1 ORDER BY id");
  }
  Result<std::vector<std::string>> ValueNames(Hive hive, std::string_view path, View view) override {
    return names(hive, path, view, "SELECT name FROM vals WHERE key = ?1 ORDER BY id");
  }

  Result<uint64_t> ChangeCounter(Hive hive, std::string_view path, View view) override {
    auto t = resolve(hive, path, view, false);
    if (!t) return wrap(t.error());
    std::lock_guard l(conn_->mu);
    auto st = conn_->db->Prepare("SELECT version FROM changes WHERE path = ?1");
    if (!st) return wrap(st.error());
    st->Bind(1, t->changePath(t->parts.size()));
    auto row = st->Step();
    if (!row) return wrap(row.error());
    // Whether the key exists is not checked. A path without a row has version 0, so a caller can
    // wait for a key that has yet to be created.
    return *row ? uint64_t(st->Int(0)) : uint64_t(0);
  }

  Result<uint64_t> WaitChange(Hive hive, std::string_view path, uint64_t seen,
                              std::chrono::milliseconds timeout, std::stop_token stop, View view) override {
    return pollChange([&] { return ChangeCounter(hive, path, view); }, seen, timeout, stop);
  }

 private:
  // The errors that callers compare against pass through unchanged, as does the empty one; other
  // errors get the prefix.
  static Error wrap(const Error& err) {
    if (!err || err.Is(kErrRegNotFound) || err.Is(kErrRegHasSubkeys) || err.Is(kErrRegWrongType)) return err;
    // Searching backwards from position 0 tests only the start of the text, which keeps the prefix
    // from being added twice.
    if (err.Text().rfind("registre", 0) == 0) return err;
    return Error::Wrap("registre", err);
  }

  // The order of the steps matters: the SID goes in front first, so that the ownership test at the
  // end sees the path as it will be stored and lets HKEY_CURRENT_USER through.
  static Result<Target> resolve(Hive hive, std::string_view path, View view, bool forWrite) {
    auto parts = regcodec::SplitPath(path);
    if (!parts) return parts.error();
    Target t;
    t.parts = std::move(*parts);
    std::optional<Account> caller;
    // The account is looked up only where it is needed, so reading the machine hive works even
    // when the caller has no account.
    if (hive == Hive::CurrentUser || (forWrite && ::geteuid() != 0)) {
      auto a = CallerAccount();
      if (!a) return Error::Wrap("compte de l'appelant", a.error());
      caller = std::move(*a);
    }
    if (hive == Hive::CurrentUser) t.parts.insert(t.parts.begin(), caller->sid);
    t.root = hive == Hive::LocalMachine ? kMachineRoot : kUsersRoot;
    // In the 32-bit view Software\Vendor becomes Software\WOW6432Node\Vendor. Paths that name the
    // node already, paths outside Software and the user hives stay as they are.
    if (hive == Hive::LocalMachine && view == View::Reg32 && !t.parts.empty() &&
        regcodec::Fold(t.parts[0]) == "software" &&
        !(t.parts.size() > 1 && regcodec::Fold(t.parts[1]) == "wow6432node"))
      t.parts.insert(t.parts.begin() + 1, "WOW6432Node");
    // An account other than LocalSystem writes only below its own HKEY_USERS key.
    if (forWrite && ::geteuid() != 0) {
      // caller is set here, because the same condition made the lookup above run. An empty path is
      // the HKEY_USERS root itself and belongs to no account.
      bool own = t.root == kUsersRoot && !t.parts.empty() &&
                 regcodec::Fold(t.parts[0]) == regcodec::Fold(caller->sid);
      if (!own) return kErrAccessDenied;
    }
    return t;
  }

  // Holds the mutex for the whole transaction. The function passed in works through the static
  // helpers, which take the connection as an argument and do not lock it themselves.
  Error write(const std::function<Error(detail::Db&)>& fn) {
    std::lock_guard l(conn_->mu);
    auto& db = *conn_->db;
    return db.Tx([&] { return fn(db); });
  }

  // The key's id, or none when a component is missing.
  static Result<std::optional<int64_t>> findKey(detail::Db& db, const Target& t) {
    // With no components the loop does not run and the hive root's own id is returned.
    int64_t id = t.root;
    for (const auto& p : t.parts) {
      auto q = db.Prepare("SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
      if (!q) return q.error();
      // Looked up by folded name, so case does not matter; UNIQUE(parent, fold) means that at most
      // one row can match.
      q->Bind(1, id).Bind(2, regcodec::Fold(p));
      auto row = q->Step();
      if (!row) return row.error();
      if (!*row) return std::optional<int64_t>();
      id = q->Int(0);
    }
    return std::optional<int64_t>(id);
  }

  static Result<int64_t> existingKey(detail::Db& db, const Target& t) {
    auto id = findKey(db, t);
    if (!id) return id.error();
    if (!id->has_value()) return kErrRegNotFound;
    return **id;
  }

  // Creates the missing components; bumps the counters when something was created.
  static Result<int64_t> ensureKey(detail::Db& db, const Target& t) {
    int64_t id = t.root;
    bool created = false;
    for (const auto& p : t.parts) {
      auto q = db.Prepare("SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
      if (!q) return q.error();
      q->Bind(1, id).Bind(2, regcodec::Fold(p));
      auto row = q->Step();
      if (!row) return row.error();
      if (*row) {
        id = q->Int(0);
        continue;
      }
      auto ins = db.Prepare("INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
      if (!ins) return ins.error();
      // The name is stored as the caller spelled it, and the folded form beside it serves later
      // lookups.
      ins->Bind(1, id).Bind(2, p).Bind(3, regcodec::Fold(p));
      if (auto err = ins->Run()) return err;
      // The value belongs to the connection and changes with its next insert, so it is read at
      // once, under the lock. The new key is the parent of the next component.
      id = sqlite3_last_insert_rowid(db.raw());
      created = true;
    }
    // One stamp for the whole path after the loop, however many components were created.
    if (created)
      if (auto err = bump(db, t, false)) return err;
    return id;
  }

  // A new change number for the key, each of its parents and, for a removed subtree, every
  // watched path below it.
  static Error bump(detail::Db& db, const Target& t, bool below) {
    // One sequence serves all paths, so each stamp is higher than those before it. A key deleted
    // and created again cannot return to a version a watcher has already seen.
    if (auto err = db.Exec("UPDATE meta SET v = v + 1 WHERE k = 'seq'")) return err;
    auto seq = db.Prepare("SELECT v FROM meta WHERE k = 'seq'");
    if (!seq) return seq.error();
    auto row = seq->Step();
    if (!row) return row.error();
    if (!*row) return Error::New("registre : compteur absent");
    int64_t v = seq->Int(0);
    // Runs up to and including parts.size(): a change in hklm\software\vendor stamps that path,
    // hklm\software and hklm with the same number.
    for (size_t n = 0; n <= t.parts.size(); ++n) {
      auto st = db.Prepare(
          "INSERT INTO changes(path, version) VALUES(?1, ?2) ON CONFLICT(path) DO UPDATE SET version = ?2");
      if (!st) return st.error();
      st->Bind(1, t.changePath(n)).Bind(2, v);
      if (auto err = st->Run()) return err;
    }
    if (below) {
      std::string prefix = t.changePath(t.parts.size()) + "\\";
      auto st = db.Prepare("UPDATE changes SET version = ?1 WHERE substr(path, 1, ?2) = ?3");
      if (!st) return st.error();
      st->Bind(1, v).Bind(2, int64_t(prefix.size())).Bind(3, prefix);
      if (auto err = st->Run()) return err;
    }
    return {};
  }

  Error remove(Hive hive, std::string_view path, View view, bool tree) {
    auto t = resolve(hive, path, view, true);
    if (!t) return wrap(t.error());
    // The hive roots must stay, since each lookup starts from their fixed ids.
    if (t->parts.empty()) return Error::Wrap("registre", kErrAccessDenied);
    return wrap(write([&](detail::Db& db) -> Error {
      auto id = existingKey(db, *t);
      if (!id) return id.error();
      if (!tree) {
        auto st = db.Prepare("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
        if (!st) return st.error();
        st->Bind(1, *id);
        auto row = st->Step();
        if (!row) return row.error();
        // Checked in the same transaction as the deletion, so no subkey can appear between the
        // two.
        if (*row) return kErrRegHasSubkeys;
      }
      constexpr std::string_view kTree =
          "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) ";
      // Values go first: the subtree is found by walking keys, and once those rows were gone the
      // values of the subkeys could no longer be reached.
      for (std::string_view sql : {"DELETE FROM vals WHERE key IN t", "DELETE FROM keys WHERE id IN t"}) {
        auto st = db.Prepare(std::string(kTree) + std::string(sql));
        if (!st) return st.error();
        st->Bind(1, *id);
        if (auto err = st->Run()) return err;
      }
      // Rows in changes outlive their keys, so even a key without subkeys can have paths below it
      // that are still being watched.
      return bump(db, *t, true);
    }));
  }

  // The statement passed in must take the key's id as its first parameter and give the name in its
  // first column.
  Result<std::vector<std::string>> names(Hive hive, std::string_view path, View view, std::string_view sql) {
    auto t = resolve(hive, path, view, false);
    if (!t) return wrap(t.error());
    std::lock_guard l(conn_->mu);
    auto& db = *conn_->db;
    auto id = existingKey(db, *t);
    if (!id) return wrap(id.error());
    auto st = db.Prepare(sql);
    if (!st) return wrap(st.error());
    st->Bind(1, *id);
    std::vector<std::string> out;
    // The list is read to its end under the lock, so another thread using this connection cannot
    // change it halfway.
    for (;;) {
      auto row = st->Step();
      if (!row) return wrap(row.error());
      if (!*row) break;
      out.push_back(st->Text(0));
    }
    return out;
  }

  // Holds the database together with the mutex that guards it.
  std::shared_ptr<detail::Conn> conn_;
};

}  // namespace

Result<std::string> Registry::GetString(Hive hive, std::string_view path, std::string_view name, View view) {
  auto v = GetValue(hive, path, name, view);
  if (!v) return v.error();
  if (v->type != ValueType::String && v->type != ValueType::ExpandString) return kErrRegWrongType;
  // Text of type ExpandString comes back as stored; variables such as %PATH% are not expanded
  // here.
  return v->str;
}

Result<uint32_t> Registry::GetDword(Hive hive, std::string_view path, std::string_view name, View view) {
  auto v = GetValue(hive, path, name, view);
  if (!v) return v.error();
  // No conversion is tried: a string holding 1 is the wrong type, not the number 1.
  if (v->type != ValueType::Dword) return kErrRegWrongType;
  return v->dword;
}

Error Registry::SetString(Hive hive, std::string_view path, std::string_view name, std::string_view value,
                          View view) {
  // Writes the type along with the text, so a value that was an ExpandString becomes a plain
  // String.
  return SetValue(hive, path, name, RegValue::String(std::string(value)), view);
}

Error Registry::SetDword(Hive hive, std::string_view path, std::string_view name, uint32_t value, View view) {
  return SetValue(hive, path, name, RegValue::Dword(value), view);
}

Result<std::shared_ptr<Registry>> OpenRegistry() {
  // The broker variant keeps no state of its own, so each call can make a new object.
  if (broker::Remote()) return std::shared_ptr<Registry>(std::make_shared<BrokerRegistry>());
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Registry>> opened;
  // Held until the new entry is in the map, so two threads asking at the same time get the same
  // object.
  std::lock_guard l(mu);
  auto file = Root() / "registry.db";
  // Keyed by file path, because the root may differ from one call to the next; each root then gets
  // its own registry.
  if (auto it = opened.find(file.string()); it != opened.end()) return it->second;
  auto conn = detail::SharedConn(file, kSchema);
  // A failure is not remembered, so the next call tries to open the file again.
  if (!conn) return Error::Wrap("registre", conn.error());
  std::shared_ptr<Registry> reg = std::make_shared<SqlRegistry>(*conn);
  opened.emplace(file.string(), reg);
  return reg;
}

}  // namespace velmora::platform
