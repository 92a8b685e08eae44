#include "internal/store/store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/common/crypto.h"
#include "internal/platform/dpapi.h"

namespace velmora::store {
namespace {

namespace fs = std::filesystem;

// A private machine root (the data-protection secrets live there) and a data folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/store_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("VELMORA_ROOT", (dir_ / "root").c_str(), 1);
    db_ = (dir_ / "data" / "agent.db").string();
    keyPath_ = dir_ / "data" / "key.bin";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Store> open() {
    auto key = LoadOrCreateKey(keyPath_);
    EXPECT_TRUE(key) << key.error().Text();
    if (!key) return nullptr;
    auto s = Store::Open(db_, *key);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(s).value() : nullptr;
  }

  static std::string rawValue(Store& s, const std::string& key) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s.Handle(), "SELECT value FROM kv WHERE key = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW)
      out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), size_t(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    return out;
  }

  static std::string pragma(Store& s, const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s.Handle(), sql, -1, &st, nullptr);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }

  fs::path dir_;
  std::string db_;
  fs::path keyPath_;
};

TEST_F(StoreTest, GetPutDelete) {
  auto s = open();
  ASSERT_TRUE(s);
  auto [v0, found0, err0] = s->Get("absent");
  EXPECT_FALSE(found0);
  EXPECT_FALSE(err0);

  ASSERT_FALSE(s->Put("empty", ""));
  EXPECT_EQ(rawValue(*s, "empty").size(), kSealOverhead);
  auto empty = s->Get("empty");
  EXPECT_TRUE(empty.found);
  EXPECT_EQ(empty.value, "");

  ASSERT_FALSE(s->Put("k", "one"));
  ASSERT_FALSE(s->Put("k", std::string("two\0bytes", 9)));
  EXPECT_EQ(s->Get("k").value, std::string("two\0bytes", 9));
  EXPECT_EQ(pragma(*s, "SELECT count(*) FROM kv WHERE key = 'k'"), "1");

  EXPECT_FALSE(s->Delete("k"));
  EXPECT_FALSE(s->Get("k").found);
  EXPECT_FALSE(s->Delete("never-written"));

  // The empty key is a key like any other, not NULL.
  ASSERT_FALSE(s->Put("", "x"));
  EXPECT_EQ(s->Get("").value, "x");
}

TEST_F(StoreTest, DatabaseSettings) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(pragma(*s, "SELECT sql FROM sqlite_master WHERE name = 'kv'"),
            "CREATE TABLE kv (key TEXT PRIMARY KEY, value BLOB NOT NULL)");
  EXPECT_EQ(pragma(*s, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma(*s, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(pragma(*s, "PRAGMA busy_timeout"), "5000");
}

TEST_F(StoreTest, ValueBoundToItsKeyName) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Put("identity", "secret"));
  std::string blob = rawValue(*s, "identity");
  EXPECT_EQ(blob.size(), 6 + kSealOverhead);
  EXPECT_EQ(blob.find("secret"), std::string::npos);

  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s->Handle(), "INSERT INTO kv(key, value) VALUES('copy', ?)", -1, &st, nullptr);
  sqlite3_bind_blob(st, 1, blob.data(), int(blob.size()), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);

  auto copy = s->Get("copy");
  EXPECT_FALSE(copy.found);
  EXPECT_TRUE(copy.err.Is(kErrUnreadable));
  EXPECT_EQ(copy.err.Text(), "copy : store : valeur illisible");
  EXPECT_EQ(s->Get("identity").value, "secret");

  // The same bytes open with the matching additional data only.
  EXPECT_EQ(s->Unseal("kv:identity", blob).value(), "secret");
  EXPECT_TRUE(s->Unseal("kv:copy", blob).error().Is(kErrUnreadable));
  EXPECT_TRUE(s->Unseal("x", std::string(27, '\0')).error().Is(kErrUnreadable));
}

TEST_F(StoreTest, FreshNonceEachWrite) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Put("k", "same"));
  std::string first = rawValue(*s, "k");
  ASSERT_FALSE(s->Put("k", "same"));
  std::string second = rawValue(*s, "k");
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_NE(first, second);
  EXPECT_NE(s->Seal("a", "p"), s->Seal("a", "p"));
}

TEST_F(StoreTest, OpenRefusesWrongKeySize) {
  for (size_t n : {0, 16, 31, 33}) {
    auto s = Store::Open(db_, std::string(n, 'k'));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "store : clé de 32 octets attendue") << n;
  }
}

TEST_F(StoreTest, OpenFailureIsWrapped) {
  auto s = Store::Open((dir_ / "no" / "such" / "dir" / "agent.db").string(), std::string(32, 'k'));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("store : ", 0), 0u) << s.error().Text();
}

TEST_F(StoreTest, KeyIsKeptAndReused) {
  auto a = LoadOrCreateKey(keyPath_);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->size(), kKeySize);
  auto b = LoadOrCreateKey(keyPath_);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  for (const auto& e : fs::directory_iterator(keyPath_.parent_path()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  // The file holds the protected blob, never the raw key.
  std::ifstream in(keyPath_, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file.find(*a), std::string::npos);
}

// The service and the watchdog may both start on a fresh machine: they must end up with the
// same key, or one of them would seal values nobody can read later.
TEST_F(StoreTest, ConcurrentFirstStartsShareOneKey) {
  // The account's data-protection secret already exists on a real machine.
  ASSERT_TRUE(platform::Protect("warm-up"));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto key = LoadOrCreateKey(keyPath_);
      if (!key) std::fprintf(stderr, "%s\n", key.error().Text().c_str());
      if (!key || ::write(fds[1], key->data(), key->size()) != ssize_t(key->size())) ::_exit(1);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(fds[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all(4 * kKeySize, '\0');
  size_t got = 0;
  while (got < all.size()) {
    ssize_t n = ::read(fds[0], all.data() + got, all.size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fds[0]);
  ASSERT_EQ(got, all.size());
  auto now = LoadOrCreateKey(keyPath_);
  ASSERT_TRUE(now);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(all.substr(i * kKeySize, kKeySize), *now) << i;
}

TEST_F(StoreTest, BadKeyFiles) {
  fs::create_directories(keyPath_.parent_path());
  auto write = [&](const std::string& bytes) {
    std::ofstream(keyPath_, std::ios::binary | std::ios::trunc) << bytes;
  };
  const std::string prefix = "clé illisible (" + keyPath_.string() + ") : ";

  write("");
  auto r = LoadOrCreateKey(keyPath_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), prefix + "Les données sont incorrectes.");

  write("not a protected blob at all, really");
  r = LoadOrCreateKey(keyPath_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind(prefix, 0), 0u) << r.error().Text();

  auto shortKey = platform::Protect(std::string(16, 'x'));
  ASSERT_TRUE(shortKey);
  write(*shortKey);
  r = LoadOrCreateKey(keyPath_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "clé de chiffrement invalide");
}

TEST_F(StoreTest, LostKeyFileMakesOldValuesUnreadable) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Put("tk.clock", "1700000000"));
    ASSERT_FALSE(s->Close());
  }
  fs::remove(keyPath_);
  auto s = open();
  ASSERT_TRUE(s);
  auto old = s->Get("tk.clock");
  EXPECT_FALSE(old.found);
  EXPECT_EQ(old.err.Text(), "tk.clock : store : valeur illisible");
  // The row stays until its owner rewrites it, which then works again.
  ASSERT_FALSE(s->Put("tk.clock", "1700000060"));
  EXPECT_EQ(s->Get("tk.clock").value, "1700000060");
}

// Two processes writing the same file at once (as the service and the watchdog do) lose nothing:
// WAL lets them share it and the busy timeout makes each wait for the other's writes.
TEST_F(StoreTest, TwoWriterProcessesLoseNothing) {
  auto key = LoadOrCreateKey(keyPath_);
  ASSERT_TRUE(key);
  constexpr int kWriters = 2, kKeys = 400;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) ::_exit(3);  // wait until the parent releases both
      auto s = Store::Open(db_, *key);
      if (!s) {
        std::fprintf(stderr, "écrivain %d : %s\n", w, s.error().Text().c_str());
        ::_exit(1);
      }
      for (int i = 0; i < kKeys; ++i) {
        std::string k = "w" + std::to_string(w) + "." + std::to_string(i);
        if ((*s)->Put(k, k + "=" + std::to_string(i * 7))) ::_exit(2);
        if ((*s)->Put("shared", k)) ::_exit(2);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // EOF releases the writers together
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto s = Store::Open(db_, *key);
  ASSERT_TRUE(s);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kKeys; ++i) {
      std::string k = "w" + std::to_string(w) + "." + std::to_string(i);
      auto got = (*s)->Get(k);
      ASSERT_TRUE(got.found) << k << " " << got.err.Text();
      EXPECT_EQ(got.value, k + "=" + std::to_string(i * 7));
    }
  }
  EXPECT_TRUE((*s)->Get("shared").found);
}

}  // namespace
}  // namespace velmora::store

namespace velmora::store {
namespace {

// A task still reading while the service stops: Get either answers or reports the closed
// store, never touches a freed connection (ASan reports it here otherwise).
TEST_F(StoreTest, GetDuringCloseIsSafe) {
  for (int round = 0; round < 40; ++round) {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Put("k", "v"));
    std::atomic<bool> go{false};
    std::jthread reader([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        auto r = s->Get("k");
        if (r.err) {
          EXPECT_EQ(r.err.Text(), "store : base fermée");
          return;
        }
        EXPECT_EQ(r.value, "v");
      }
    });
    go.store(true);
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 5)));
    EXPECT_FALSE(s->Close());
    reader.join();
  }
}

}  // namespace
}  // namespace velmora::store
