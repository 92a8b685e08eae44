// The watcher over the machine's real processes for a long run: 10,000 scans while 1,000
// processes of a child come and go leave the open descriptors and the caches where they began.
#include <dirent.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "internal/platform/accounts.h"
#include "internal/platform/process.h"
#include "internal/platform/process_model.h"
#include "internal/platform/root.h"
#include "internal/platform/testroot.h"
#include "internal/platform/wts.h"
#include "internal/procwatch/watcher.h"

namespace velmora::procwatch {
namespace {

namespace fs = std::filesystem;

size_t openFds() {
  size_t n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc/self/fd"), ::closedir);
  while (dirent* e = ::readdir(d.get())) n += e->d_name[0] != '.';
  return n;
}

class ModelCounts : public platform::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    uint32_t uid = 24000 + uint32_t(::getpid() % 1000);
    auto acct = platform::AddAccount("enfant", uid, false, "Enfant");
    ASSERT_TRUE(acct) << acct.error().Text();
    acct_ = *acct;
    auto s = platform::ModelLogon("enfant");
    ASSERT_TRUE(s);
    session_ = *s;
    fs::create_directories(platform::HostPath("C:\\Jeux"));
    fs::copy_file("/bin/sleep", platform::HostPath("C:\\Jeux\\jeu.exe"));
  }
  platform::ProcessHandle Start() {
    auto h = platform::CreateProcessAsUser(acct_, "C:\\Jeux\\jeu.exe 600",
                                           platform::UserEnvironment(acct_, session_), "");
    EXPECT_TRUE(h) << h.error().Text();
    return std::move(*h);
  }
  platform::Account acct_;
  uint32_t session_ = 0;
};

TEST_F(ModelCounts, TenThousandScansLeaveNothingBehind) {
  constexpr int kAlive = 20, kScans = 10000, kStarted = 1000;
  std::deque<platform::ProcessHandle> alive;
  for (int i = 0; i < kAlive; ++i) alive.push_back(Start());
  Watcher w;
  uint32_t session = session_;
  // A rule that matches nothing here, so every process is evaluated and none is closed.
  w.ContextOf = [session](uint32_t s) -> std::optional<Context> {
    if (s != session) return std::nullopt;
    return Context{"kid", {{"exe", "autre*.exe", "block", std::nullopt}}, std::vector<std::string>{"firefox"}};
  };
  w.Scan();
  const size_t fds = openFds();
  const size_t cache = w.CacheSize();
  EXPECT_EQ(cache, size_t(kAlive));
  int started = 0;
  for (int i = 0; i < kScans; ++i) {
    if (i % (kScans / kStarted) == 0 && started < kStarted) {
      // One goes, another comes.
      (void)alive.front().Terminate(9);
      (void)alive.front().Wait();
      alive.pop_front();
      alive.push_back(Start());
      ++started;
    }
    w.Scan();
  }
  EXPECT_EQ(started, kStarted);
  EXPECT_EQ(w.Snapshot().size(), size_t(kAlive));
  EXPECT_EQ(w.CacheSize(), cache);
  EXPECT_EQ(openFds(), fds);
  // The model keeps no more instances than there are processes.
  size_t procs = 0;
  for (const auto& e : fs::directory_iterator("/proc"))
    procs += std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])) != 0;
  EXPECT_LE(platform::ModelProcessInstances(), procs + 10);
  for (auto& h : alive) {
    (void)h.Terminate(9);
    (void)h.Wait();
  }
  w.Scan();
  EXPECT_EQ(w.CacheSize(), 0u);
  EXPECT_EQ(openFds(), fds);
}

}  // namespace
}  // namespace velmora::procwatch
