#pragma once
// A thin RAII layer over SQLite for the model's own files (registry, accounts, sessions).
// Each file is shared by the root processes of the machine (the service, velmora-machine and
// the model's broker, which serves every other account): WAL journal, a busy timeout, files
// readable by root alone.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"

namespace velmora::platform::detail {

class Stmt;

class Db {
 public:
  // Opens (creating when missing, 0600 in a 0700 folder) the database; the schema statements
  // run inside one write transaction only when the file lacks this schema.
  static common::Result<std::unique_ptr<Db>> Open(const std::filesystem::path& file, std::string_view schema);
  struct Key {};  // only Open makes connections
  Db(Key, sqlite3* db) : db_(db) {}
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  common::Error Exec(std::string_view sql);
  // Statements are kept once prepared and handed out again (reset) for the same text: the
  // model's calls run the same few statements over and over.
  common::Result<Stmt> Prepare(std::string_view sql);
  // Runs fn inside BEGIN IMMEDIATE … COMMIT; rolls back when fn returns an error.
  common::Error Tx(const std::function<common::Error()>& fn);
  common::Error LastError(std::string_view what) const;
  sqlite3* raw() const { return db_; }

 private:
  friend class Stmt;
  void recycle(sqlite3_stmt* st) const;
  sqlite3* db_;
  mutable std::vector<sqlite3_stmt*> idle_;  // prepared, reset, not in use
};

class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& Bind(int i, std::string_view text);
  Stmt& BindBlob(int i, std::string_view bytes);
  Stmt& Bind(int i, int64_t v);
  Stmt& BindNull(int i);
  // True when a row is ready, false when done.
  common::Result<bool> Step();
  // Steps to completion, ignoring rows.
  common::Error Run();
  std::string Text(int col) const;
  int64_t Int(int col) const;
  bool IsNull(int col) const;

 private:
  friend class Db;
  Stmt(const Db* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  const Db* db_;
  sqlite3_stmt* st_;
};

// One connection per database file and process, shared by every caller under its mutex.
struct Conn {
  std::mutex mu;
  std::unique_ptr<Db> db;
};
common::Result<std::shared_ptr<Conn>> SharedConn(const std::filesystem::path& file, std::string_view schema);

}  // namespace velmora::platform::detail
