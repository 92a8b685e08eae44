// End to end over a machine model in a temporary root: velmora-machine makes an account
// (a real Linux user) and a session, the model's broker serves it, velmora-svc lists it, then locks it by starting its own
// `locksession` copy inside the session, under the account's uid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/platform/testroot.h"

namespace {

namespace fs = std::filesystem;

struct Run {
  int code = -1;
  std::string out, err;
};

// Runs a command line of known, plain words through the shell, capturing both outputs.
Run run(const std::string& cmd, const fs::path& tmp) {
  Run r;
  std::string line = cmd + " >" + (tmp / "out").string() + " 2>" + (tmp / "err").string();
  int status = std::system(line.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  r.out = slurp(tmp / "out");
  r.err = slurp(tmp / "err");
  return r;
}

class LockE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = VELMORA_BIN_DIR;
    // VELMORA_E2E_SVC points at another build of velmora-svc for a manual run.
    const char* other = std::getenv("VELMORA_E2E_SVC");
    svc_ = other && *other ? fs::path(other) : bin_ / "velmora-svc";
    if (!fs::exists(svc_) || !fs::exists(bin_ / "velmora-machine"))
      GTEST_SKIP() << "velmora-svc or velmora-machine not built";
    ASSERT_EQ(::geteuid(), 0u) << "needs root: makes a Linux user";
    root_ = fs::temp_directory_path() / ("vlm-e2e-lock-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms(0755));
    ::setenv("VELMORA_ROOT", root_.c_str(), 1);
    // The model's broker: the account's `locksession` copy reaches the model through it.
    broker_.emplace();
    // Installed under the machine's drive, as on a PC: the account must be able to run it
    // whatever the permissions of the build folder, and its path maps to "C:\Program Files".
    fs::path installed = root_ / "drive_c/Program Files/Velmora";
    fs::create_directories(installed);
    for (fs::path p = installed; p != root_; p = p.parent_path()) fs::permissions(p, fs::perms(0755));
    fs::copy_file(svc_, installed / "velmora-svc");
    svc_ = installed / "velmora-svc";
    user_ = "vlm-test-" + std::to_string(::getpid());
  }
  void TearDown() override {
    if (root_.empty()) return;
    broker_.reset();
    (void)!std::system(("userdel " + user_ + " 2>/dev/null").c_str());
    fs::remove_all(root_);
    ::unsetenv("VELMORA_ROOT");
  }
  std::string machine(const std::string& args) { return (bin_ / "velmora-machine").string() + " " + args; }
  std::string svc(const std::string& args) { return "'" + svc_.string() + "' " + args; }

  fs::path bin_, svc_, root_;
  std::string user_;
  std::optional<velmora::platform::testing::TempBroker> broker_;
};

TEST_F(LockE2E, SessionsThenLockFromTheService) {
  auto acct = run(machine("account add " + user_), root_);
  ASSERT_EQ(acct.code, 0) << acct.err;
  std::string sid = acct.out.substr(0, acct.out.find('\n'));
  auto logon = run(machine("session logon " + user_), root_);
  ASSERT_EQ(logon.code, 0) << logon.err;
  std::string id = logon.out.substr(0, logon.out.find('\n'));

  auto list = run(svc("sessions"), root_);
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "session " + id + " utilisateur=" + user_ + " sid=" + sid +
                          " connectée=true verrouillée=false utilisable=true\n"
                          "  brut : niveau=1 drapeaux=1 taille=232 err=<nil>\n");

  auto lock = run(svc("lock " + id), root_);
  ASSERT_EQ(lock.code, 0) << lock.err;
  // The started copy locks the session on its own; give it time to start.
  std::string want = id + " " + user_ + " " + sid + " active locked=1\n";
  std::string seen;
  for (int i = 0; i < 200 && seen != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = run(machine("session list"), root_).out;
  }
  EXPECT_EQ(seen, want);

  list = run(svc("sessions"), root_);
  EXPECT_NE(list.out.find(
                "connectée=true verrouillée=true utilisable=false\n  brut : niveau=1 drapeaux=0 taille=232"),
            std::string::npos)
      << list.out;

  // Without an id the target is session 0, which has no user.
  auto noId = run(svc("lock"), root_);
  EXPECT_EQ(noId.code, 1);
  EXPECT_EQ(noId.err, "erreur : WTSQueryUserToken : Tentative de référencer un jeton qui n'existe pas.\n");
}

// The registry through velmora-machine: each type as it is written and read back.
TEST(MachineReg, SetGetListDelete) {
  fs::path bin = VELMORA_BIN_DIR;
  if (!fs::exists(bin / "velmora-machine")) GTEST_SKIP() << "velmora-machine not built";
  fs::path root = fs::temp_directory_path() / ("vlm-e2e-reg-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  ::setenv("VELMORA_ROOT", root.c_str(), 1);
  std::string m = (bin / "velmora-machine").string() + " reg ";
  struct Case {
    const char* name;
    const char* type;
    const char* value;
  };
  const Case cases[] = {{"Url", "sz", "https://console.example/a?b=c"},
                        {"N", "dword", "4294967295"},
                        {"Q", "qword", "18446744073709551615"},
                        {"L", "multi", "1.1.1.1|9.9.9.9"},
                        {"B", "binary", "00ff10"},
                        {"@", "sz", "défaut"}};
  for (const auto& c : cases) {
    auto set =
        run(m + "set 'HKLM\\SOFTWARE\\Velmora' '" + c.name + "' " + c.type + " '" + c.value + "'", root);
    ASSERT_EQ(set.code, 0) << c.name << ": " << set.err;
    auto get = run(m + "get 'hklm\\software\\velmora' '" + c.name + "'", root);
    EXPECT_EQ(get.out, std::string(c.value) + "\n") << c.name;
  }
  EXPECT_EQ(run(m + "set 'HKLM\\SOFTWARE\\Velmora' N dword 4294967296", root).code, 1);
  EXPECT_EQ(run(m + "set 'HKLM\\SOFTWARE\\Velmora\\Sub' X sz 32 --32", root).code, 0);
  auto list = run(m + "list 'HKLM\\SOFTWARE\\Velmora'", root);
  EXPECT_EQ(list.out,
            "Url sz https://console.example/a?b=c\nN dword 4294967295\nQ qword 18446744073709551615\n"
            "L multi 1.1.1.1|9.9.9.9\nB binary 00ff10\n@ sz défaut\n");
  EXPECT_EQ(run(m + "get 'HKLM\\SOFTWARE\\WOW6432Node\\Velmora\\Sub' X", root).out, "32\n");
  auto missing = run(m + "get 'HKLM\\SOFTWARE\\Velmora' Nope", root);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "erreur : Le fichier spécifié est introuvable.\n");
  EXPECT_EQ(run(m + "del 'HKLM\\SOFTWARE\\Velmora' Url", root).code, 0);
  EXPECT_EQ(run(m + "del 'HKLM\\SOFTWARE\\Velmora'", root).code, 0);
  EXPECT_EQ(run(m + "list 'HKLM\\SOFTWARE\\Velmora'", root).code, 1);
  EXPECT_EQ(run(m + "set 'HKXX\\SOFTWARE' N dword 1", root).code, 2);
  fs::remove_all(root);
  ::unsetenv("VELMORA_ROOT");
}

}  // namespace
