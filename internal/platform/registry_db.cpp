#include "internal/platform/registry_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "internal/platform/root.h"
#include "internal/platform/sqlite_busy.h"

namespace velmora::platform::detail {

using common::Error;
using common::Result;

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Takes group and other rights away from a root-owned file or folder (no-op when missing).
void narrow(const std::filesystem::path& p, mode_t mode) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 07777) != mode && !S_ISLNK(st.st_mode)) ::chmod(p.c_str(), mode);
}

// The model's state is root's alone: the folders that hold it are 0700 (except the root
// folder itself, which the pipes under run/ keep traversable) and every file 0600, made so by
// open() itself so there is no moment with a wider mode. SQLite gives its -wal and -shm files
// the mode and owner of the database file. A file left wider by an older model is narrowed.
Error prepareFile(const std::filesystem::path& file) {
  auto dir = file.parent_path();
  std::error_code ec;
  bool atRoot = dir.lexically_normal() == Root().lexically_normal();
  if (!atRoot) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::New(dir.string() + " : " + std::strerror(errno));
    }
    narrow(dir, 0700);
  } else {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::New(dir.string() + " : " + ec.message());
  }
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno != EEXIST) return Error::New(file.string() + " : " + std::strerror(errno));
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) narrow(file.string() + suffix, 0600);
  return {};
}

// A stable, non-zero 31-bit tag of the schema text (FNV-1a).
int32_t schemaTag(std::string_view schema) {
  uint32_t h = 2166136261u;
  for (unsigned char c : schema) h = (h ^ c) * 16777619u;
  h &= 0x7fffffffu;
  return int32_t(h ? h : 1);
}

}  // namespace

Result<std::unique_ptr<Db>> Db::Open(const std::filesystem::path& file, std::string_view schema) {
  if (auto err = prepareFile(file)) return err;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto db = std::make_unique<Db>(Key{}, raw);
  if (rc != SQLITE_OK) return db->LastError(file.string());
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  int persist = 1;
  sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // Another process may be creating the same file at this moment: these first reads and the
  // switch to WAL are tried again while SQLite answers "busy" without waiting.
  const auto wait = std::chrono::milliseconds(kBusyTimeoutMs);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=OFF"}) {
    if (ExecWhileBusy(raw, sql, wait) != SQLITE_OK) return db->LastError(file.string());
  }
  // The schema is written only when the file does not have this version of it yet (its hash in
  // user_version): an open is otherwise read-only, so a reader never waits on another process's
  // lock to start, nor fails because of it.
  int32_t want = schemaTag(schema);
  int32_t have = 0;
  auto readVersion = [](void* out, int, char** cols, char**) {
    *static_cast<int32_t*>(out) = cols[0] ? int32_t(std::strtol(cols[0], nullptr, 10)) : 0;
    return 0;
  };
  if (ExecWhileBusy(raw, "PRAGMA user_version", wait, readVersion, &have) != SQLITE_OK)
    return db->LastError(file.string());
  if (have != want) {
    auto err = db->Tx([&]() -> Error {
      if (auto e = db->Exec(schema)) return e;
      return db->Exec("PRAGMA user_version = " + std::to_string(want));
    });
    if (err) return Error::Wrap(file.string(), err);
  }
  return db;
}

Db::~Db() {
  for (auto* st : idle_) sqlite3_finalize(st);
  if (db_) sqlite3_close_v2(db_);
}

Error Db::LastError(std::string_view what) const {
  std::string msg = db_ ? sqlite3_errmsg(db_) : "sqlite";
  return Error::New(std::string(what) + " : " + msg);
}

Error Db::Exec(std::string_view sql) {
  std::string s(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Error::New("sqlite : " + text);
}

Result<Stmt> Db::Prepare(std::string_view sql) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (sql != sqlite3_sql(*it)) continue;
    sqlite3_stmt* st = *it;
    idle_.erase(it);
    return Stmt(this, st);
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    return LastError("sqlite");
  return Stmt(this, st);
}

void Db::recycle(sqlite3_stmt* st) const {
  constexpr size_t kKept = 64;
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (idle_.size() < kKept) {
    idle_.push_back(st);
    return;
  }
  sqlite3_finalize(st);
}

Error Db::Tx(const std::function<Error()>& fn) {
  if (auto err = Exec("BEGIN IMMEDIATE")) return err;
  Error err = fn();
  if (err) {
    Exec("ROLLBACK");
    return err;
  }
  if (auto cerr = Exec("COMMIT")) {
    Exec("ROLLBACK");
    return cerr;
  }
  return {};
}

Stmt::~Stmt() {
  if (st_) db_->recycle(st_);
}

Stmt& Stmt::Bind(int i, std::string_view text) {
  sqlite3_bind_text(st_, i, text.data(), int(text.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::BindBlob(int i, std::string_view bytes) {
  sqlite3_bind_blob(st_, i, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::Bind(int i, int64_t v) {
  sqlite3_bind_int64(st_, i, v);
  return *this;
}
Stmt& Stmt::BindNull(int i) {
  sqlite3_bind_null(st_, i);
  return *this;
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_->LastError("sqlite");
}

Error Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

std::string Stmt::Text(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(static_cast<const char*>(p), size_t(n)) : std::string();
}
int64_t Stmt::Int(int col) const {
  return sqlite3_column_int64(st_, col);
}
bool Stmt::IsNull(int col) const {
  return sqlite3_column_type(st_, col) == SQLITE_NULL;
}

Result<std::shared_ptr<Conn>> SharedConn(const std::filesystem::path& file, std::string_view schema) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Conn>> conns;
  std::lock_guard l(mu);
  auto key = file.lexically_normal().string();
  if (auto it = conns.find(key); it != conns.end()) return it->second;
  auto db = Db::Open(file, schema);
  if (!db) return db.error();
  auto conn = std::make_shared<Conn>();
  conn->db = std::move(*db);
  conns.emplace(key, conn);
  return conn;
}

}  // namespace velmora::platform::detail
