#pragma once
// The encrypted key-value store: one SQLite file ("agent.db") whose table kv holds values sealed
// with AES-256-GCM under the 32-byte machine key. Each value is bound to its key name (the
// additional data is "kv:" + key), so a value copied to another row does not open.
// The same file is shared by the service, the watchdog and short command-line runs: WAL,
// busy timeout 5000 ms, synchronous NORMAL.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/common/result.h"
#include "internal/store/kv.h"

namespace velmora::store {

// Size of the machine key and overhead of a sealed value (12-byte nonce + 16-byte tag).
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kSealOverhead = 28;

// "store : valeur illisible": a sealed value too short, tampered with, or sealed under another
// name or machine key. Get wraps it with the key name.
extern const common::Error kErrUnreadable;

class Store : public KV {
 public:
  // Opens or creates the database at path (a host path; backslashes are read as separators).
  // key must be exactly 32 bytes.
  static common::Result<std::unique_ptr<Store>> Open(const std::string& path, std::string_view key);

  // Only Open makes stores; the token keeps the constructor usable by make_unique alone.
  class Token {
    friend class Store;
    Token() = default;
  };
  Store(Token, sqlite3* db, std::string key) : db_(db), key_(std::move(key)) {}
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; later calls fail. Safe to call twice.
  common::Error Close();

  // nonce(12) || ciphertext || tag(16). A failing random source stops the process: writing
  // anything under a predictable nonce would be worse.
  std::string Seal(std::string_view aad, std::string_view plain) const;
  common::Result<std::string> Unseal(std::string_view aad, std::string_view sealed) const;

  GetResult Get(std::string_view key) override;
  common::Error Put(std::string_view key, std::string_view value) override;
  common::Error Delete(std::string_view key) override;

  // The raw connection, for packages that keep their own tables in the same file (the outbox).
  // Statements on it are serialised by SQLite's own connection mutex.
  sqlite3* Handle() const { return db_; }

 private:
  common::Error exec(std::string_view sql, std::string_view key, std::string_view blob);

  sqlite3* db_ = nullptr;
  std::string key_;
  std::mutex mu_;  // db_ and every statement on it: Get, Put, Delete and Close
};

// Returns the machine key kept protected at path, creating it on first use.
common::Result<std::string> LoadOrCreateKey(const std::filesystem::path& path);

}  // namespace velmora::store
