#include "internal/outbox/outbox.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace velmora::outbox {
namespace {

namespace fs = std::filesystem;
using common::Error;
using common::Json;
using common::OJson;

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/outbox_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    openStore();
  }
  void TearDown() override {
    ob.reset();
    st.reset();
    fs::remove_all(dir_);
  }
  void openStore() {
    auto s = store::Store::Open((dir_ / "agent.db").string(), std::string(32, 'k'));
    ASSERT_TRUE(s) << s.error().Text();
    st = std::shared_ptr<store::Store>(std::move(*s));
  }
  void open(int64_t max = kMax) {
    auto o = Outbox::Open(st, max, clock);
    ASSERT_TRUE(o) << o.error().Text();
    ob = std::move(*o);
  }
  // A restart: both connections closed and opened again on the same file.
  void reopen(int64_t max = kMax) {
    ob.reset();
    st.reset();
    openStore();
    open(max);
  }
  static OJson event(int n) { return OJson{{"kind", "e"}, {"n", n}}; }
  static OJson usage(std::string app, int64_t minutes, std::string day = "2026-12-15") {
    return ToJson(Usage{"c1", day, std::move(app), "", minutes});
  }
  // Every row: kind and decoded JSON, in queue order.
  std::vector<std::pair<std::string, Json>> rows() {
    std::vector<std::pair<std::string, Json>> out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(st->Handle(), "SELECT kind, data FROM outbox ORDER BY id", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string kind(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
      std::string_view blob(static_cast<const char*>(sqlite3_column_blob(s, 1)), size_t(sqlite3_column_bytes(s, 1)));
      auto plain = st->Unseal("outbox:" + kind, blob);
      out.emplace_back(kind, plain ? *common::ParseJson(*plain) : Json());
    }
    sqlite3_finalize(s);
    return out;
  }

  struct Call {
    std::string kind;
    std::vector<std::string> items;
    std::string batch;
  };
  // Records each call and answers from the script (then success).
  Uploader recorder(std::vector<UploadResult> script = {}) {
    return [this, script = std::move(script)](std::string_view kind, const std::vector<std::string>& items,
                                             const std::string& batch) mutable -> UploadResult {
      calls.push_back({std::string(kind), items, batch});
      if (calls.size() <= script.size()) return script[calls.size() - 1];
      return {};
    };
  }

  fs::path dir_;
  common::FakeWallClock clock{common::SysTime{} + std::chrono::seconds(1'800'000'000)};
  std::shared_ptr<store::Store> st;
  std::unique_ptr<Outbox> ob;
  std::vector<Call> calls;
};

TEST_F(OutboxTest, TableIsCreatedWithTheExactStatement) {
  open();
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(st->Handle(), "SELECT sql FROM sqlite_master WHERE name = 'outbox'", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))),
            "CREATE TABLE outbox (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, data BLOB NOT "
            "NULL, at INTEGER NOT NULL)");
  sqlite3_finalize(s);
}

TEST_F(OutboxTest, PushSealsUnderKindAndCountsAcrossOpens) {
  open();
  ASSERT_FALSE(ob->Push("event", event(1)));
  ASSERT_FALSE(ob->Push("usage", usage("jeu", 1)));
  EXPECT_EQ(ob->Len(), 2);
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].second["n"], 1);
  EXPECT_EQ(common::DumpJson(r[1].second), R"({"app":"jeu","child_id":"c1","day":"2026-12-15","domain":"","minutes":1})");
  reopen();
  EXPECT_EQ(ob->Len(), 2);
}

TEST_F(OutboxTest, CompactionAtTheBound) {
  struct Case {
    const char* name;
    int64_t max;
    std::vector<std::pair<std::string, OJson>> pushes;
    std::vector<std::pair<std::string, std::string>> want;  // kind, a member to look at
  };
  std::vector<Case> cases = {
      {"four usage rows for one app merge into the oldest",
       3,
       {{"usage", usage("jeu", 1)}, {"usage", usage("jeu", 2)}, {"usage", usage("jeu", 3)}, {"usage", usage("jeu", 4)}},
       {{"usage", "10"}}},
      {"the oldest event goes when only events fill the queue",
       2,
       {{"event", event(1)}, {"event", event(2)}, {"event", event(3)}},
       {{"event", "2"}, {"event", "3"}}},
      {"groups keep the order of their first row, other days and apps apart",
       3,
       {{"usage", usage("a", 1)}, {"usage", usage("b", 1)}, {"usage", usage("a", 1, "2026-12-16")},
        {"usage", usage("a", 5)}},
       {{"usage", "6"}, {"usage", "1"}, {"usage", "1"}}},
      {"usage merged first, then the oldest event",
       2,
       {{"event", event(1)}, {"usage", usage("a", 1)}, {"usage", usage("a", 1)}, {"event", event(2)}},
       {{"usage", "2"}, {"event", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reopen(c.max);
    sqlite3_exec(st->Handle(), "DELETE FROM outbox", nullptr, nullptr, nullptr);
    reopen(c.max);
    for (const auto& [k, v] : c.pushes) ASSERT_FALSE(ob->Push(k, v));
    auto r = rows();
    ASSERT_EQ(r.size(), c.want.size());
    EXPECT_EQ(ob->Len(), int64_t(c.want.size()));
    for (size_t i = 0; i < r.size(); i++) {
      EXPECT_EQ(r[i].first, c.want[i].first);
      auto& j = r[i].second;
      EXPECT_EQ(std::to_string(j.contains("minutes") ? j["minutes"].get<int>() : j["n"].get<int>()), c.want[i].second);
    }
  }
}

TEST_F(OutboxTest, CompactionLeavesTheUnconfirmedBatchAlone) {
  open(3);
  ASSERT_FALSE(ob->Push("usage", usage("jeu", 1)));
  ASSERT_FALSE(ob->Push("usage", usage("jeu", 1)));
  // Sent, answer lost.
  auto d = ob->DrainBatches(recorder({Error::New("réponse 500 du serveur")}), 0);
  ASSERT_TRUE(d.err);
  ASSERT_FALSE(ob->Push("usage", usage("jeu", 1)));
  ASSERT_FALSE(ob->Push("usage", usage("jeu", 1)));  // over the bound: only rows 3 and 4 merge
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].second["minutes"], 1);
  EXPECT_EQ(r[1].second["minutes"], 1);
  EXPECT_EQ(r[2].second["minutes"], 2);
  // The resend carries exactly the first two rows under the first id.
  d = ob->DrainBatches(recorder(), 0);
  ASSERT_FALSE(d.err) << d.err.Text();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].batch, calls[0].batch);
  EXPECT_EQ(calls[1].items, calls[0].items);
  EXPECT_NE(calls[2].batch, calls[0].batch);
  EXPECT_EQ(d.sent, 3);
  EXPECT_EQ(ob->Len(), 0);
}

TEST_F(OutboxTest, BatchesAreRunsOfOneKindInQueueOrder) {
  open();
  ASSERT_FALSE(ob->Push("event", event(1)));
  ASSERT_FALSE(ob->Push("event", event(2)));
  ASSERT_FALSE(ob->Push("usage", usage("a", 1)));
  ASSERT_FALSE(ob->Push("event", event(3)));
  auto d = ob->DrainBatches(recorder(), 10);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.sent, 4);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, "event");
  EXPECT_EQ(calls[0].items.size(), 2u);
  EXPECT_EQ(calls[1].kind, "usage");
  EXPECT_EQ(calls[2].kind, "event");
  EXPECT_EQ(calls[2].items, std::vector<std::string>{R"({"kind":"e","n":3})"});
  std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (const auto& c : calls) EXPECT_TRUE(std::regex_match(c.batch, uuid)) << c.batch;
  EXPECT_EQ(ob->Len(), 0);
  EXPECT_FALSE(st->Get(kInflightKey).found);
}

TEST_F(OutboxTest, BatchSizes) {
  open();
  for (int i = 0; i < 1203; i++) ASSERT_FALSE(ob->Push("event", event(i)));
  for (int n : {0, -3}) {
    SCOPED_TRACE(n);
    calls.clear();
    auto d = ob->DrainBatches(recorder({{}, Error::New("stop")}), n);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].items.size(), 500u);
    EXPECT_EQ(d.sent, 500);
  }
  calls.clear();
  auto d = ob->DrainBatches(recorder(), 200);
  EXPECT_EQ(d.sent, 203);
  EXPECT_EQ(calls.size(), 2u);  // 200 under the unconfirmed id, then 3
}

TEST_F(OutboxTest, UnconfirmedBatchGoesAgainWithTheSameIdAfterARestart) {
  open();
  for (int i = 0; i < 3; i++) ASSERT_FALSE(ob->Push("usage", usage("a" + std::to_string(i), 1)));
  // The upload reached the console, then the process died before deleting the rows.
  auto d = ob->DrainBatches(recorder({Error::New("annulé")}), 0);
  ASSERT_TRUE(d.err);
  ASSERT_FALSE(ob->Push("usage", usage("b", 1)));
  reopen();
  EXPECT_EQ(ob->Len(), 4);
  d = ob->DrainBatches(recorder(), 0);
  ASSERT_FALSE(d.err);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].batch, calls[0].batch);
  EXPECT_EQ(calls[1].items, calls[0].items);
  EXPECT_EQ(calls[2].items.size(), 1u);
  EXPECT_EQ(d.sent, 4);
}

TEST_F(OutboxTest, PartialRequestBatch) {
  open();
  for (int i = 0; i < 5; i++) ASSERT_FALSE(ob->Push("request", OJson{{"r", i}}));
  Error cause = Error::New("réponse 500 du serveur");
  auto d = ob->DrainBatches(recorder({PartialError{2, cause}}), 0);
  EXPECT_EQ(d.sent, 2);
  ASSERT_TRUE(d.partial);
  EXPECT_EQ(d.partial->Sent, 2);
  EXPECT_EQ(d.err.Text(), "envoi partiel (2 envoyés) : réponse 500 du serveur");
  EXPECT_TRUE(d.err.Is(cause));
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].second["r"], 2);
  EXPECT_EQ(ob->Len(), 3);
  // A new first row: a new batch id.
  d = ob->DrainBatches(recorder(), 0);
  EXPECT_EQ(d.sent, 3);
  EXPECT_NE(calls[1].batch, calls[0].batch);
}

TEST_F(OutboxTest, PartialCountsOutOfRangeDeleteNothing) {
  open();
  for (int i = 0; i < 2; i++) ASSERT_FALSE(ob->Push("request", OJson{{"r", i}}));
  for (int64_t sent : {0, 3, -1}) {
    auto d = ob->DrainBatches(recorder({PartialError{sent, Error::New("x")}}), 0);
    EXPECT_EQ(d.sent, 0);
    EXPECT_EQ(ob->Len(), 2);
    calls.clear();
  }
}

TEST_F(OutboxTest, UnreadableRowsAreDeleted) {
  open();
  ASSERT_FALSE(ob->Push("event", event(1)));
  // Sealed as usage, stored as an event: it never opens.
  std::string sealed = st->Seal("outbox:usage", common::DumpJson(usage("a", 1)));
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(st->Handle(), "INSERT INTO outbox(kind, data, at) VALUES('event', ?, 0)", -1, &s, nullptr);
  sqlite3_bind_blob(s, 1, sealed.data(), int(sealed.size()), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
  sqlite3_finalize(s);
  ASSERT_FALSE(ob->Push("event", event(2)));
  auto d = ob->DrainBatches(recorder(), 0);
  ASSERT_FALSE(d.err);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].items.size(), 2u);
  EXPECT_TRUE(rows().empty());
}

TEST_F(OutboxTest, PushesWaitForADrainAndNothingIsLost) {
  open(kMax);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> delivered{0};
  std::thread drainer([&] {
    while (!stop.load()) {
      auto d = ob->DrainBatches(
          [&](std::string_view, const std::vector<std::string>& items, const std::string&) -> UploadResult {
            delivered += int64_t(items.size());
            return {};
          },
          7);
      (void)d;
    }
  });
  std::vector<std::thread> pushers;
  for (int t = 0; t < 3; t++) {
    pushers.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) ASSERT_FALSE(ob->Push(t == 0 ? "usage" : "event", event(i)));
    });
  }
  for (auto& p : pushers) p.join();
  while (ob->Len() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  drainer.join();
  EXPECT_EQ(delivered.load(), 150);
}

TEST_F(OutboxTest, ClearDropsTheRowsAndTheBatchInFlight) {
  open();
  for (int i = 0; i < 3; i++) ASSERT_FALSE(ob->Push("event", event(i)));
  ASSERT_TRUE(ob->DrainBatches(recorder({Error::New("annulé")}), 0).err);
  auto inflight = [&] {
    auto [value, found, err] = st->Get(kInflightKey);
    return found;
  };
  ASSERT_TRUE(inflight());
  ASSERT_FALSE(ob->Clear());
  EXPECT_EQ(ob->Len(), 0);
  EXPECT_FALSE(inflight());
  reopen();
  EXPECT_EQ(ob->Len(), 0);
  EXPECT_TRUE(rows().empty());
  // New rows go in a new batch under a new id.
  ASSERT_FALSE(ob->Push("event", event(9)));
  calls.clear();
  ASSERT_FALSE(ob->DrainBatches(recorder(), 0).err);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].items.size(), 1u);
}

}  // namespace
}  // namespace velmora::outbox
