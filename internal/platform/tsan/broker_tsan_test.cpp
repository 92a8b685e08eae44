// The broker with several clients at once, built under ThreadSanitizer too (label tsan): each
// client thread has its own connection, the broker one thread per connection, and all of them
// share the model's database connections.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/accounts.h"
#include "internal/platform/broker_client.h"
#include "internal/platform/registry.h"
#include "internal/platform/testroot.h"
#include "internal/platform/wts.h"

namespace velmora::platform {
namespace {

class BrokerClients : public testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    ASSERT_TRUE(AddAccount("enfant", 23911u, false));
    ASSERT_TRUE(ModelLogon("enfant"));
  }
  void TearDown() override {
    broker::testing::ForceRemote(false);
    TempRoot::TearDown();
  }
};

TEST_F(BrokerClients, SeveralClientsAtOnce) {
  auto b = std::make_unique<testing::TempBroker>();
  broker::testing::ForceRemote(true);
  auto reg = OpenRegistry();
  ASSERT_TRUE(reg);
  constexpr int kClients = 6, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string key = "SOFTWARE\\Velmora\\Client" + std::to_string(c);
      for (int i = 0; i < kRounds; ++i) {
        if ((*reg)->SetDword(Hive::LocalMachine, key, "N", uint32_t(i))) ++failures;
        auto v = (*reg)->GetDword(Hive::LocalMachine, key, "N");
        if (!v || *v != uint32_t(i)) ++failures;
        auto s = WtsEnumerateSessions();
        if (!s || s->size() != 3) ++failures;
        if (!(*reg)->ChangeCounter(Hive::LocalMachine, "SOFTWARE")) ++failures;
      }
    });
  }
  // A watcher through the broker sees the others' writes.
  std::thread watcher([&] {
    auto seen = (*reg)->ChangeCounter(Hive::LocalMachine, "SOFTWARE\\Velmora");
    if (!seen) return (void)++failures;
    auto now = (*reg)->WaitChange(Hive::LocalMachine, "SOFTWARE\\Velmora", *seen, std::chrono::seconds(10), {});
    if (!now || *now == *seen) ++failures;
  });
  for (auto& t : clients) t.join();
  watcher.join();
  EXPECT_EQ(failures.load(), 0);
  // Stopping with clients' connections still open (the pool keeps them) ends every thread.
  b.reset();
  EXPECT_TRUE(WtsEnumerateSessions().error().Is(broker::kErrBrokerDown));
}

}  // namespace
}  // namespace velmora::platform
