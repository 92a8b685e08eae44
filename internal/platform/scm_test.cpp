/*
 * Checks the service manager through its public functions, each fixture test in a temporary root
 * of its own, and the control messages without any root. No real service runs here: the programs
 * are missing or end without connecting, so the tests cover stored settings, error cases and
 * refused registrations. The environment remembered by the service side lives as long as the
 * process, so a test that registers first sets both variables itself or goes on from values it set
 * before.
 */
#include "internal/platform/scm.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/platform/scm_wire.h"

namespace velmora::platform::scm {
namespace {

namespace fs = std::filesystem;
using common::Error;

// VELMORA_ROOT points the model at the new folder, so services created in one test are not seen in
// the next.
class ScmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "scm-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Copied only now, because mkdtemp writes the real name over the X's in tmpl.
    dir_ = tmpl;
    ::setenv("VELMORA_ROOT", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELMORA_ROOT");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(ScmTest, CreateConfigureListDelete) {
  // An Error is true when it holds a failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(Create("velmora", "C:\\Program Files\\Velmora\\velmora-svc.exe", {}));
  // The blank in "a b" shows that arguments are stored one by one and not joined into a command
  // line.
  ASSERT_FALSE(Create("velmora-gardien", "/usr/bin/true", {"-x", "a b"}));
  EXPECT_TRUE(Create("VELMORA", "/bin/true", {}).Is(kErrServiceExists));  // names ignore case

  // Two different delays, so that the check on actions[1] below also proves their order is kept.
  Recovery rec{86400, {{FailureAction::Type::Restart, 5000}, {FailureAction::Type::Restart, 10000}}, true};
  EXPECT_FALSE(SetStartType("velmora", StartType::Auto));
  EXPECT_FALSE(SetDescription("velmora", "Protection Velmora"));
  EXPECT_FALSE(SetSecurityDescriptor("velmora", "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)"));
  EXPECT_FALSE(SetRecovery("velmora", rec));
  // Asked for in another case than it was created with; the answer must carry the stored spelling.
  auto cfg = QueryConfig("Velmora");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->name, "velmora");
  EXPECT_EQ(cfg->program, "C:\\Program Files\\Velmora\\velmora-svc.exe");
  EXPECT_EQ(cfg->startType, StartType::Auto);
  EXPECT_EQ(cfg->description, "Protection Velmora");
  EXPECT_EQ(cfg->securityDescriptor, "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)");
  EXPECT_EQ(cfg->recovery.resetPeriodSec, 86400u);
  ASSERT_EQ(cfg->recovery.actions.size(), 2u);
  EXPECT_EQ(cfg->recovery.actions[1].delayMs, 10000u);
  EXPECT_TRUE(cfg->recovery.onNonCrashFailures);
  auto g = QueryConfig("velmora-gardien");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->args, (std::vector<std::string>{"-x", "a b"}));

  auto list = List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // "velmora" comes first both by name and by creation, so this does not settle which order List
  // uses.
  EXPECT_EQ((*list)[0].name, "velmora");
  EXPECT_EQ((*list)[0].status.state, State::Stopped);

  EXPECT_FALSE(Delete("velmora"));
  // The service was stopped, so it goes at once instead of being marked, and a second Delete finds
  // nothing.
  EXPECT_TRUE(Query("velmora").error().Is(kErrServiceDoesNotExist));
  EXPECT_TRUE(Delete("velmora").Is(kErrServiceDoesNotExist));
}

TEST_F(ScmTest, ErrorsOfServicesThatAreNotRunning) {
  ASSERT_FALSE(Create("svc", "/bin/true", {}));
  struct Case {
    const char* what;
    Error got;
    const Error& want;
  };
  // The calls run in order while this array is built, with "svc" never started. Code 2 must be
  // refused as a code even though the service is stopped, so the code is checked before the state.
  // "a/b" and ".." are refused because a name becomes part of the socket's path.
  Case cases[] = {
      {"start unknown", Start("nope"), kErrServiceDoesNotExist},
      {"stop stopped", Stop("svc"), kErrServiceNotActive},
      {"control stopped", Control("svc", kControlSessionChange, 5, 1).error(), kErrServiceNotActive},
      {"control unknown code", Control("svc", 2).error(), kErrInvalidServiceControl},
      {"config unknown", SetDescription("nope", "x"), kErrServiceDoesNotExist},
      {"bad name", Create("a/b", "/bin/true", {}), kErrInvalidServiceName},
      {"dot name", Create("..", "/bin/true", {}), kErrInvalidServiceName},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.got.Is(c.want)) << c.what << ": " << c.got.Text();

  // Without the check on the start type, Start would run /bin/true and fail with a timeout error
  // instead, as the next test shows.
  ASSERT_FALSE(SetStartType("svc", StartType::Disabled));
  EXPECT_TRUE(Start("svc").Is(kErrServiceDisabled));
}

TEST_F(ScmTest, ProgramThatNeverConnectsFailsToStart) {
  // /bin/true runs and ends without ever connecting: the start fails and the service is
  // stopped again; a missing program fails at once.
  ASSERT_FALSE(Create("quick", "/bin/true", {}));
  Error err = Start("quick");
  EXPECT_TRUE(err.Is(kErrServiceRequestTimeout)) << err.Text();
  auto st = Query("quick");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, State::Stopped);

  ASSERT_FALSE(Create("missing", "C:\\Program Files\\Velmora\\absent.exe", {}));
  err = Start("missing");
  ASSERT_TRUE(err);
  // The prefix tells a program that could not be executed from one that ran but never connected,
  // which gives the fixed timeout error above.
  EXPECT_NE(err.Text().find("démarrage du service : "), std::string::npos) << err.Text();
  EXPECT_EQ(Query("missing")->state, State::Stopped);
}

TEST_F(ScmTest, ServiceEnvironmentIsNotPassedOn) {
  ::setenv(std::string(kServiceNameEnv).c_str(), "velmora-gardien", 1);
  ::setenv(std::string(kServiceSocketEnv).c_str(), ControlSocketPath("velmora-gardien").c_str(), 1);
  EXPECT_EQ(StartedAsService(), "velmora-gardien");
  EXPECT_EQ(::getenv(std::string(kServiceNameEnv).c_str()), nullptr);
  EXPECT_EQ(::getenv(std::string(kServiceSocketEnv).c_str()), nullptr);
  // The variables are gone by now, so this answer can only come from the remembered value.
  EXPECT_EQ(StartedAsService(), "velmora-gardien");
  // Registering under another name than the one the manager started is refused.
  auto reg = Registration::Register("velmora", [](const ControlEvent&) {});
  // The names are compared before any socket is made, so this test needs no socket folder.
  EXPECT_TRUE(reg.error().Is(kErrNotStartedByManager));
}

TEST_F(ScmTest, RegisteringOutsideTheManagerIsRefused) {
  // Even with the environment set, a process the manager did not start is not the service.
  ASSERT_FALSE(Create("velmora", "/bin/true", {}));
  ::setenv(std::string(kServiceNameEnv).c_str(), "velmora", 1);
  ::setenv(std::string(kServiceSocketEnv).c_str(), ControlSocketPath("velmora").c_str(), 1);
  // With the folder in place the socket can be bound, and the refusal comes from the last check:
  // the row of a service never started does not hold this process's pid, so the update changes no
  // row.
  fs::create_directories(ControlSocketPath("velmora").parent_path());
  auto reg = Registration::Register("velmora", [](const ControlEvent&) {});
  EXPECT_TRUE(reg.error().Is(kErrNotStartedByManager)) << reg.error().Text();
}

TEST(ScmWire, ControlMessages) {
  auto m = DecodeControl(EncodeControl({kControlSessionChange, 5, 3}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->control, kControlSessionChange);
  EXPECT_EQ(m->eventType, 5u);
  EXPECT_EQ(m->session, 3u);
  // The session is optional: when left out it stays empty and does not become 0.
  m = DecodeControl(R"({"control":13,"event_type":18})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->session);
  // Among these are a code outside the supported set, a number given as text, a session on a stop
  // control, a negative event type, a session of 4294967296 (one more than 32 bits can hold) and
  // text after the object.
  for (const char* bad : {"", "[]", "{}", R"({"control":2})", R"({"control":"1"})",
                          R"({"control":1,"session":4})", R"({"control":14,"event_type":-1})",
                          R"({"control":14,"session":4294967296})", R"({"control":1} x)"}) {
    EXPECT_FALSE(DecodeControl(bad)) << bad;
  }
  EXPECT_FALSE(DecodeControl(std::string(kMaxWireLine + 1, ' ')));

  auto r = DecodeReply(EncodeReply({false, "accès refusé"}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, "accès refusé");
  // A reply without "ok" is an error in itself and is not read as a refusal.
  EXPECT_FALSE(DecodeReply(R"({"error":"x"})"));
}

}  // namespace
}  // namespace velmora::platform::scm
