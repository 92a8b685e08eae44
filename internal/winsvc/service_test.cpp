// The wrapper over the model's service manager, with a real detached service process.
#include "internal/winsvc/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/platform/scm.h"

namespace velmora::winsvc {
namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using namespace std::chrono_literals;

// Gives each test a fresh directory, exported as VELMORA_ROOT before the first scm call, and a
// notes file inside it. The probe runs as a separate process, so what its body did is seen only by
// polling that file.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "winsvc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // mkdtemp fills in the X's within tmpl itself, so the path is valid only after that call.
    dir_ = tmpl;
    ::setenv("VELMORA_ROOT", dir_.c_str(), 1);
    notes_ = dir_ / "notes.txt";
  }
  void TearDown() override {
    // Never leave a service behind, whatever the test did.
    if (auto st = scm::Query("probe"); st && st->pid > 0) ::kill(st->pid, SIGKILL);
    ::unsetenv("VELMORA_ROOT");
    fs::remove_all(dir_);
  }
  // Reads the file afresh on each call because another process appends to it. A file not created
  // yet reads as an empty string, so a polling caller simply tries again.
  std::string notes() {
    std::ifstream in(notes_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits (generously) until the notes hold the text.
  bool waitNotes(const std::string& text) {
    // 1000 rounds of 10 ms give the probe at least ten seconds.
    for (int i = 0; i < 1000; ++i) {
      if (notes().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void startProbe(std::vector<std::string> args) {
    // The probe takes the notes path as argv[1], so it goes in front: {"hang", "300"} becomes
    // path, "hang", "300".
    args.insert(args.begin(), notes_.string());
    ASSERT_FALSE(scm::Create("probe", VELMORA_PROBE_SERVICE, args));
    common::Error err = scm::Start("probe");
    ASSERT_FALSE(err) << err.Text();
    auto running = scm::WaitForState("probe", scm::State::Running, 30s);
    ASSERT_TRUE(running && *running);
  }

  fs::path dir_, notes_;
};

TEST_F(ServiceTest, ControlsReachMainAsNotificationsAndStopEndsTheService) {
  startProbe({"wait"});
  auto st = scm::Query("probe");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->accepted,
            scm::kAcceptStop | scm::kAcceptShutdown | scm::kAcceptPowerEvent | scm::kAcceptSessionChange);
  EXPECT_GT(st->pid, 0);
  EXPECT_TRUE(scm::Start("probe").Is(scm::kErrServiceAlreadyRunning));
  // Running can be reported before the body has written its first line, so the state alone does
  // not prove that the body has begun.
  ASSERT_TRUE(waitNotes("main\n"));

  ASSERT_TRUE(scm::Control("probe", scm::kControlSessionChange, 5, 3));  // lock of session 3
  ASSERT_TRUE(scm::Control("probe", scm::kControlPowerEvent, 18));
  ASSERT_TRUE(scm::Control("probe", scm::kControlInterrogate));
  ASSERT_TRUE(waitNotes("power 18 0\n"));
  // The two lines must be adjacent and in sending order; the interrogation sent after them is
  // answered with a status report and leaves no note.
  EXPECT_NE(notes().find("session 5 3\npower 18 0\n"), std::string::npos) << notes();

  ASSERT_FALSE(scm::Stop("probe", 30s));
  st = scm::Query("probe");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, scm::State::Stopped);
  EXPECT_EQ(st->exitCode, 0u);
  EXPECT_NE(notes().find("onstop stop\nexit 0 <nil>\n"), std::string::npos) << notes();
  EXPECT_FALSE(fs::exists(scm::ControlSocketPath("probe")));
  EXPECT_TRUE(scm::Control("probe", scm::kControlInterrogate).error().Is(scm::kErrServiceNotActive));
}

TEST_F(ServiceTest, BodyIgnoringTheStopIsLeftAfterTheWait) {
  // The third argument cuts the stop wait to 300 ms. The "hang" body never returns, so the run
  // ends by that timeout, with exit code 0 and no body error, noted as "<nil>".
  startProbe({"hang", "300"});
  ASSERT_TRUE(waitNotes("main\n"));
  ASSERT_TRUE(scm::Control("probe", scm::kControlShutdown));
  auto stopped = scm::WaitForState("probe", scm::State::Stopped, 30s);
  ASSERT_TRUE(stopped && *stopped);
  // The probe writes this line after RunService has returned, thus after the stopped state was
  // reported; seeing Stopped is not enough to read it.
  ASSERT_TRUE(waitNotes("exit 0"));
  auto st = scm::Query("probe");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, scm::State::Stopped);
  EXPECT_EQ(st->exitCode, 0u);
  EXPECT_NE(notes().find("onstop shutdown\nexit 0 <nil>\n"), std::string::npos) << notes();
}

TEST_F(ServiceTest, FailingBodyStopsTheServiceWithExitCodeOne) {
  ASSERT_FALSE(scm::Create("probe", VELMORA_PROBE_SERVICE, {notes_.string(), "fail"}));
  // The body may fail before or after Start has seen the service connect.
  (void)scm::Start("probe");
  ASSERT_TRUE(waitNotes("exit 1 échec voulu\n")) << notes();
  auto stopped = scm::WaitForState("probe", scm::State::Stopped, 30s);
  ASSERT_TRUE(stopped && *stopped);
  // An error returned without any stop request becomes exit code 1.
  EXPECT_EQ(scm::Query("probe")->exitCode, 1u);
}

TEST_F(ServiceTest, DeletingARunningServiceWaitsForItsStop) {
  startProbe({"wait"});
  // Deleting a running service only marks it. The name stays taken until the stop, so a second
  // Delete and a Create are both refused, and afterwards Query no longer finds it.
  ASSERT_FALSE(scm::Delete("probe"));
  EXPECT_TRUE(scm::Delete("probe").Is(scm::kErrServiceMarkedForDelete));
  EXPECT_TRUE(scm::Create("probe", "/bin/true", {}).Is(scm::kErrServiceMarkedForDelete));
  ASSERT_FALSE(scm::Stop("probe", 30s));
  EXPECT_TRUE(scm::Query("probe").error().Is(scm::kErrServiceDoesNotExist));
}

TEST_F(ServiceTest, KilledServiceIsStopped) {
  startProbe({"wait"});
  auto st = scm::Query("probe");
  ASSERT_TRUE(st);
  ::kill(st->pid, SIGKILL);
  // SIGKILL leaves the wrapper no chance to report Stopped, so the manager has to notice the death
  // and supply the exit code itself.
  auto stopped = scm::WaitForState("probe", scm::State::Stopped, 30s);
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ(scm::Query("probe")->exitCode, scm::kExitProcessAborted);
  // And it can be started again.
  ASSERT_FALSE(scm::Start("probe"));
  auto running = scm::WaitForState("probe", scm::State::Running, 30s);
  ASSERT_TRUE(running && *running);
  common::Error err = scm::Stop("probe", 30s);
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace velmora::winsvc
