#include "internal/store/store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/common/crypto.h"
#include "internal/platform/sqlite_busy.h"
#include "internal/store/sqlite_error.h"

namespace velmora::store {

using common::Error;
using common::Result;

const Error kErrUnreadable = Error::New("store : valeur illisible");

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr char kCreateTable[] = "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value BLOB NOT NULL)";
constexpr char kSelect[] = "SELECT value FROM kv WHERE key = ?";
constexpr char kUpsert[] =
    "INSERT INTO kv(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr char kDelete[] = "DELETE FROM kv WHERE key = ?";

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

std::string aadFor(std::string_view key) {
  return "kv:" + std::string(key);
}

// An empty view may carry a null pointer, which SQLite would bind as NULL rather than "".
const char* nonNull(std::string_view v) {
  return v.data() ? v.data() : "";
}

[[noreturn]] void fatal(const std::string& msg) {
  std::fputs((msg + "\n").c_str(), stderr);
  std::abort();
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, std::string_view key) {
  if (key.size() != kKeySize)
    return Error::New("store : clé de " + std::to_string(kKeySize) + " octets attendue");
  std::string file = path;
  std::replace(file.begin(), file.end(), '\\', '/');

  sqlite3* raw = nullptr;
  // One connection, serialised by SQLite's mutex so tasks may share it.
  int rc = sqlite3_open_v2(file.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  auto s = std::make_unique<Store>(Token(), raw, std::string(key));  // owns raw even on failure
  if (rc != SQLITE_OK) return Error::Wrap("store", SqliteError(raw, rc));
  // The busy timeout comes first so that switching to WAL waits for another process too.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // Two processes may create the file at once (the service and the watchdog at first start).
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kCreateTable}) {
    const int setup = platform::ExecWhileBusy(raw, sql, std::chrono::milliseconds(kBusyTimeoutMs));
    if (setup != SQLITE_OK) return Error::Wrap("store", SqliteError(raw, setup));
  }
  return s;
}

Store::~Store() {
  Close();
  common::Wipe(key_);
}

Error Store::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return {};
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  return rc == SQLITE_OK ? Error() : Error::Wrap("store", SqliteError(nullptr, rc));
}

std::string Store::Seal(std::string_view aad, std::string_view plain) const {
  auto nonce = common::RandomBytes(common::kGcmNonceSize);
  if (!nonce) fatal("store : générateur aléatoire indisponible: " + nonce.error().Text());
  auto sealed = common::AesGcmSeal(key_, *nonce, plain, aad);
  if (!sealed) fatal("store : chiffrement impossible: " + sealed.error().Text());
  std::string out;
  out.reserve(nonce->size() + sealed->size());
  out += *nonce;
  out += *sealed;
  return out;
}

Result<std::string> Store::Unseal(std::string_view aad, std::string_view sealed) const {
  if (sealed.size() < kSealOverhead) return kErrUnreadable;
  auto plain = common::AesGcmOpen(key_, sealed.substr(0, common::kGcmNonceSize),
                                  sealed.substr(common::kGcmNonceSize), aad);
  if (!plain) return kErrUnreadable;
  return std::move(plain).value();
}

GetResult Store::Get(std::string_view key) {
  // Under the same lock as Close: a task still reading while the service stops must find the
  // connection open or closed, never half-freed.
  std::lock_guard lock(mu_);
  if (!db_) return {{}, false, Error::New("store : base fermée")};
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, kSelect, -1, &raw, nullptr);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return {{}, false, SqliteError(db_, rc)};
  sqlite3_bind_text(raw, 1, nonNull(key), int(key.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return {};
  if (rc != SQLITE_ROW) return {{}, false, SqliteError(db_, rc)};
  const void* blob = sqlite3_column_blob(raw, 0);
  int n = sqlite3_column_bytes(raw, 0);
  std::string_view sealed(static_cast<const char*>(blob), blob ? size_t(n) : 0);
  auto plain = Unseal(aadFor(key), sealed);
  if (!plain) return {{}, false, Error::Wrap(key, plain.error())};
  return {std::move(plain).value(), true, {}};
}

Error Store::exec(std::string_view sql, std::string_view key, std::string_view blob) {
  if (!db_) return Error::New("store : base fermée");
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &raw, nullptr);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return SqliteError(db_, rc);
  sqlite3_bind_text(raw, 1, nonNull(key), int(key.size()), SQLITE_TRANSIENT);
  // An empty value must still be a blob, not NULL: the column is NOT NULL.
  if (sql == kUpsert) sqlite3_bind_blob(raw, 2, nonNull(blob), int(blob.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(raw);
  return rc == SQLITE_DONE ? Error() : SqliteError(db_, rc);
}

Error Store::Put(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  std::string sealed = Seal(aadFor(key), value);
  return exec(kUpsert, key, sealed);
}

Error Store::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  return exec(kDelete, key, {});
}

}  // namespace velmora::store
