// The run loop's main paths over the application object: the minute work's counting, the
// supervision of the child's interfaces and of the watchdog, and the stop paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/velmora-svc/app_run.h"
#include "cmd/velmora-svc/enf_test_app.h"
#include "cmd/velmora-svc/minute.h"
#include "cmd/velmora-svc/ui.h"
#include "internal/env/datadir.h"
#include "internal/env/markers.h"
#include "internal/platform/root.h"
#include "internal/platform/scm.h"
#include "internal/platform/testroot.h"
#include "internal/timekeeper/record.h"

namespace velmora::svc {
namespace {

using namespace std::chrono_literals;
namespace scm = platform::scm;

// Starts a stand-in interface (a sleeping process) instead of the real program.
class StartingSessions final : public sessions::Sessions {
 public:
  std::vector<sessions::Info> list;
  std::vector<uint32_t> started;
  common::Result<std::vector<sessions::Info>> List() override { return list; }
  common::Result<sessions::Process> StartInSession(uint32_t s, std::string_view, std::string_view) override {
    pid_t pid = ::fork();
    if (pid < 0) return common::Error::New("fork");
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    started.push_back(s);
    return sessions::Process(pid);
  }
  common::Error Lock(uint32_t) override { return {}; }
  common::Error LockWorkStation() override { return {}; }
  common::Error Logoff(uint32_t) override { return {}; }
  sessions::RawLock RawLockFlags(uint32_t) override { return {}; }
  std::vector<sessions::Account> LocalAccounts() override { return {}; }
};

const std::string kPolicy = R"("timezone":"UTC","default_child_id":"c1","unfiltered_accounts":["S-9"],
  "children":[{"child_id":"c1","name":"Léa","windows_accounts":["S-1","S-2"],
   "time":{"quota_min":{"weekday":600,"weekend":600}}}])";

int64_t used(testing::EnfApp& t, const char* child = "c1") {
  auto [value, found, err] = t.kv.Get(std::string("tk.") + child);
  if (err || !found) return 0;
  timekeeper::state s;
  if (timekeeper::DecodeState(value, s)) return -1;
  return s.used;
}

TEST(MinuteWork, CountsEachUsableChildOnce) {
  struct Case {
    const char* name;
    std::vector<sessions::Info> sessions;
    int64_t perMinute;
  } cases[] = {
      {"one child in two sessions", {{1, "lea", "S-1", true, false}, {2, "lea2", "S-2", true, false}}, 1},
      {"locked", {{1, "lea", "S-1", true, true}}, 0},
      {"disconnected", {{1, "lea", "S-1", false, false}}, 0},
      {"unfiltered account", {{3, "admin", "S-9", true, false}}, 0},
      {"unlisted account: the default child", {{4, "invite", "S-5", true, false}}, 1},
      {"no session", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnfApp t(testing::at("2026-12-15T10:00:10Z"), kPolicy);
    t.sess->list = c.sessions;
    minuteWork(t.a);
    t.wall.Advance(1min);
    minuteWork(t.a);
    EXPECT_EQ(used(t), 2 * c.perMinute);
  }
}

// The interface program beside the service, in a machine root of the test's own.
class Supervision : public platform::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    t = std::make_unique<testing::EnfApp>(testing::at("2026-12-15T10:00:00Z"), kPolicy);
    t->a.self = "C:\\Program Files\\Velmora\\velmora-svc.exe";
    auto ui = platform::HostPath(uiPathFor(t->a.self));
    std::filesystem::create_directories(ui.parent_path());
    std::ofstream(ui) << "#!/bin/sh\n";
    t->a.sessApi = sess;
  }
  void TearDown() override {
    for (auto& [id, h] : t->a.uis)
      if (h) (void)h->Terminate(0);
    t.reset();
    TempRoot::TearDown();
  }
  void kill(uint32_t session) {
    auto& h = t->a.uis.at(session);
    ::kill(h->Pid(), SIGKILL);
    for (int i = 0; i < 500 && h->Running(); ++i) std::this_thread::sleep_for(2ms);
  }
  std::shared_ptr<StartingSessions> sess = std::make_shared<StartingSessions>();
  std::unique_ptr<testing::EnfApp> t;
};

TEST_F(Supervision, AKilledInterfaceStartsAgainAtMostOncePerFiveSeconds) {
  {
    std::unique_lock l(t->a.mu);
    t->a.sess = {{1, "lea", "S-1", true, false}};
  }
  ensureUIs(t->a);
  ASSERT_EQ(sess->started, (std::vector<uint32_t>{1}));
  ensureUIs(t->a);  // running: nothing to do
  EXPECT_EQ(sess->started.size(), 1u);

  kill(1);
  t->mono.Advance(1s);
  ensureUIs(t->a);  // within 5 s of the last start
  EXPECT_EQ(sess->started.size(), 1u);
  // The PC's clock set back a day changes nothing: the wait is measured on the monotonic clock.
  t->wall.Advance(-24h);
  t->mono.Advance(4s);
  ensureUIs(t->a);
  EXPECT_EQ(sess->started.size(), 2u);
  EXPECT_TRUE(t->logs->Contains({"interface lancée", "session=1"}));
}

TEST_F(Supervision, TheInterfaceOfAnUnfilteredAccountIsEnded) {
  {
    std::unique_lock l(t->a.mu);
    t->a.sess = {{3, "admin", "S-9", true, false}};
  }
  ensureUIs(t->a);
  EXPECT_TRUE(sess->started.empty());
  // One left from before the account became unfiltered.
  auto h = sess->StartInSession(3, "", "");
  ASSERT_TRUE(h);
  pid_t pid = h->Pid();
  t->a.uis[3] = std::make_unique<platform::ProcessHandle>(std::move(*h));
  ensureUIs(t->a);
  EXPECT_FALSE(t->a.uis.contains(3));
  EXPECT_TRUE(t->logs->Contains({"interface arrêtée : compte non filtré", "session=3"}));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;  // reaped by the handle once ended
    if (!gone) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(gone);
}

#ifdef VELMORA_PROBE_SERVICE
// The watchdog service stopped: started again at every check, reported at most every 10 min.
TEST_F(Supervision, TheWatchdogIsRestartedAndReportedOncePerTenMinutes) {
  const std::string notes = (root_ / "notes.txt").string();
  ASSERT_FALSE(scm::Create(kGardienService, VELMORA_PROBE_SERVICE, {notes, "wait"}));
  struct Stop {
    ~Stop() {
      if (auto st = scm::Query(kGardienService); st && st->pid > 0) ::kill(st->pid, SIGKILL);
    }
  } stop;
  auto restartedCount = [&] {
    size_t n = 0;
    for (const auto& l : t->logs->Lines()) n += l.find("gardien relancé") != std::string::npos;
    return n;
  };
  auto gardienEvents = [&] {
    t->drain();
    size_t n = 0;
    for (const auto& e : t->events->events) n += e.kind == "gardien_stopped";
    return n;
  };
  for (int round = 0; round < 3; ++round) {
    ensureGardien(t->a);
    ASSERT_EQ(restartedCount(), size_t(round + 1));
    auto running = scm::WaitForState(kGardienService, scm::State::Running, 30s);
    ASSERT_TRUE(running && *running);
    ensureGardien(t->a);  // running: nothing to do
    ASSERT_FALSE(scm::Stop(kGardienService, 30s));
    if (round == 1) t->mono.Advance(600s);
  }
  EXPECT_EQ(restartedCount(), 3u);
  EXPECT_EQ(gardienEvents(), 2u);  // the first restart, and the third one 10 minutes later
}
#endif

// What a stop or a Windows shutdown records before the loop ends.
class StopPaths : public platform::testing::TempRoot {};

TEST_F(StopPaths, EachWayOutRecordsItsEvent) {
  struct Case {
    const char* name;
    std::function<void(testing::EnfApp&)> before;
    bool shutdown;
    const char* kind;
    const char* data;
    std::chrono::milliseconds upload;
  } cases[] = {
      {"stop", {}, false, "service_stopping", R"({"reason":"stop"})", 4s},
      {"stop during an update",
       [](testing::EnfApp& t) {
         ASSERT_FALSE(env::EnsureDataDir());
         env::MarkUpdating(t.wall);
       },
       false, "service_stopping",
       R"({"reason":"stop","update":true})", 4s},
      {"stop within the uninstall window",
       [](testing::EnfApp& t) {
         auto until = std::chrono::duration_cast<std::chrono::seconds>(t.wall.Now().time_since_epoch()) + 600s;
         t.a.st = std::shared_ptr<store::KV>(&t.kv, [](store::KV*) {});
         ASSERT_FALSE(t.kv.Put("uninstall.until", std::to_string(until.count())));
       },
       false, "uninstall_started", R"({"reason":"stop"})", 4s},
      {"Windows shutdown", {}, true, "shutdown", "{}", 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    // The update marker's age is read against the file's real time.
    testing::EnfApp t(common::SystemWall().Now(), kPolicy);
    std::vector<std::chrono::milliseconds> uploads;
    t.a.uploadNow = [&](std::chrono::milliseconds d) { uploads.push_back(d); };
    if (c.before) c.before(t);
    auto a = std::shared_ptr<App>(&t.a, [](App*) {});
    publishApp(a);
    stopHook(c.shutdown ? "shutdown" : "stop");
    publishApp(nullptr);
    ASSERT_EQ(t.events->events.size(), 1u);
    EXPECT_EQ(t.events->events[0].kind, c.kind);
    EXPECT_EQ(common::DumpJson(t.events->events[0].data), c.data);
    EXPECT_EQ(uploads, (std::vector<std::chrono::milliseconds>{c.upload}));
  }
  // Without a published application object the hook does nothing.
  stopHook("stop");
}

}  // namespace
}  // namespace velmora::svc
