/*
 * Runs the account, session, process and folder calls against real Linux users, processes and
 * files, so it has to run as root. The fixture creates one Linux user for the suite and gives each
 * test a fresh machine root holding an account tied to that user. Tests then log the account on,
 * start programs in the session and compare what the calls report with what the system shows.
 * Command line splitting and folder protection are tested without the fixture. An Error is true
 * when it holds a failure, so ASSERT_FALSE on a call means that it succeeded.
 */
#include "internal/platform/wts.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/folders.h"
#include "internal/platform/process.h"
#include "internal/platform/root.h"
#include "internal/platform/testroot.h"

using namespace velmora::platform;

namespace {

uint32_t le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down: 00 00 01 00 gives 65536. The cast keeps bytes of 0x80 and
  // above from being sign-extended.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// A machine in a temporary root with one account backed by a real Linux user.
class MachineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pid in the name keeps test processes running at the same time from sharing a user.
    user_ = "vlm-test-" + std::to_string(::getpid());
    std::string cmd = "useradd --no-create-home --shell /usr/sbin/nologin " + user_ + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    struct passwd* pw = ::getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    // Copied at once, as getpwnam returns storage that a later call may overwrite.
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  static void TearDownTestSuite() { (void)!std::system(("userdel " + user_ + " 2>/dev/null").c_str()); }
  void SetUp() override {
    static int n = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("vlm-wts-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Clears what an earlier process with the same pid may have left.
    std::filesystem::remove_all(dir_);
    ::setenv("VELMORA_ROOT", dir_.c_str(), 1);
    // Added only once VELMORA_ROOT names the new folder, so the account belongs to this test's
    // machine.
    auto a = AddAccount("Léa", uid_, false, "Léa Martin");
    ASSERT_TRUE(a) << a.error().Text();
    acct_ = *a;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ::unsetenv("VELMORA_ROOT");
  }
  // Static because the Linux user lasts for the whole suite, while the folder and the account are
  // new for each test.
  static inline std::string user_;
  static inline uint32_t uid_ = 0, gid_ = 0;
  std::filesystem::path dir_;
  Account acct_;
};

TEST_F(MachineTest, AccountsAndSids) {
  auto prefix = *MachineSidPrefix();
  EXPECT_EQ(prefix.rfind("S-1-5-21-", 0), 0u);
  EXPECT_EQ(acct_.sid, prefix + "-1001");
  auto second = AddAccount("Tom", std::nullopt, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sid, prefix + "-1002");
  // Names are compared without regard to case beyond ASCII too: É matches é.
  EXPECT_TRUE(AddAccount("LÉA", std::nullopt, false).error().Is(kErrAccountExists));
  // A new name is not enough: a Linux uid belongs to one account.
  EXPECT_TRUE(AddAccount("Other", uid_, false).error().Is(kErrAccountExists));
  EXPECT_EQ(AccountByUid(uid_)->name, "Léa");
  EXPECT_EQ(AccountBySid(acct_.sid)->uid, uid_);
  EXPECT_EQ(AccountByName("léa")->fullName, "Léa Martin");
  EXPECT_EQ(AccountByUid(0)->sid, kLocalSystemSid);
  EXPECT_TRUE(AccountBySid(prefix + "-9999").error().Is(kErrAccountNotFound));
  auto all = *ListAccounts();
  // Four built-in accounts plus Léa and Tom make six.
  ASSERT_EQ(all.size(), 6u);  // four built-in accounts first
  EXPECT_EQ(all[0].sid, prefix + "-500");
  EXPECT_FALSE(all[1].enabled);
  EXPECT_EQ(*AdministratorsMembers(), (std::vector<std::string>{prefix + "-500", prefix + "-1002"}));
  ASSERT_FALSE(SetAdmin("tom", false));
  EXPECT_FALSE(AccountByName("Tom")->admin);
}

TEST_F(MachineTest, SessionLifecycle) {
  auto id = ModelLogon("Léa");
  ASSERT_TRUE(id) << id.error().Text();
  auto entries = *WtsEnumerateSessions();
  // Session 0, the new session and the listener.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, 0u);
  EXPECT_EQ(entries[1].id, *id);
  EXPECT_EQ(entries[1].state, ConnectState::Active);
  EXPECT_EQ(entries[2].id, kListenerSessionId);
  EXPECT_TRUE(WtsQueryUserToken(0).error().Is(kErrNoToken));
  EXPECT_TRUE(WtsQueryUserToken(77).error().Is(kErrSessionNotFound));
  EXPECT_EQ(WtsQueryUserToken(*id)->sid, acct_.sid);
  EXPECT_EQ(*WtsQueryUserName(*id), "Léa");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "drive_c/Users/Léa/AppData/Local"));

  struct Step {
    const char* what;
    std::function<velmora::common::Error()> act;
    ConnectState state;
    uint32_t flags;  // session flags word of the extended information
  };
  // The steps run in order on the same session, each starting from the state the one before left.
  // Reconnecting expects flags 0 because disconnecting locked the session and changing the state
  // does not unlock it.
  const Step steps[] = {
      {"logon", [] { return velmora::common::Error(); }, ConnectState::Active, 1},
      {"lock", [&] { return ModelSetLocked(*id, true); }, ConnectState::Active, 0},
      {"unlock", [&] { return ModelSetLocked(*id, false); }, ConnectState::Active, 1},
      {"connected", [&] { return ModelSetState(*id, ConnectState::Connected); }, ConnectState::Connected, 1},
      {"disconnect", [&] { return WtsDisconnectSession(*id); }, ConnectState::Disconnected, 0},
      {"reconnect", [&] { return ModelSetState(*id, ConnectState::Active); }, ConnectState::Active, 0},
  };
  for (const auto& s : steps) {
    ASSERT_FALSE(s.act()) << s.what;
    auto rec = WtsQuerySessionInfoEx(*id);
    ASSERT_TRUE(rec) << s.what;
    ASSERT_EQ(rec->size(), 232u);
    EXPECT_EQ(le32(*rec, 0), 1u) << s.what;
    EXPECT_EQ(le32(*rec, 8), *id) << s.what;
    EXPECT_EQ(le32(*rec, 12), uint32_t(s.state)) << s.what;
    EXPECT_EQ(le32(*rec, 16), s.flags) << s.what;
  }
  ASSERT_FALSE(WtsLogoffSession(*id));
  EXPECT_EQ(WtsEnumerateSessions()->size(), 2u);
  EXPECT_TRUE(WtsLogoffSession(*id).Is(kErrSessionNotFound));
}

TEST_F(MachineTest, StartsUnderTheAccountWithItsEnvironment) {
  auto id = ModelLogon("Léa");
  ASSERT_TRUE(id);
  auto home = dir_ / "drive_c/Users/Léa";
  // The argument after the script becomes the shell's $0, so "a b" at the end of the line shows
  // that the quoted argument stayed whole. The file "out" lands in the working directory, the
  // profile folder.
  std::string cmd =
      "\"/bin/sh\" -c \"echo $(id -u) $(id -g) $USERNAME $LOCALAPPDATA $VELMORA_SESSION_ID $(pwd) $0 > out\" "
      "\"a b\"";
  auto p = CreateProcessAsUser(acct_, cmd, UserEnvironment(acct_, *id), "C:\\Users\\Léa");
  ASSERT_TRUE(p) << p.error().Text();
  // The wait must come before the read, or the file might not be written yet.
  EXPECT_EQ(*p->Wait(), 0);
  std::ifstream in(home / "out");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, std::to_string(uid_) + " " + std::to_string(gid_) + " Léa C:\\Users\\Léa\\AppData\\Local " +
                      std::to_string(*id) + " " + home.string() + " a b");
  // The process is found in the session it was started in.
  auto sleeper = CreateProcessAsUser(acct_, "/bin/sleep 30", UserEnvironment(acct_, *id), "");
  ASSERT_TRUE(sleeper);
  auto info = QueryProcess(uint32_t(sleeper->Pid()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uid, uid_);
  EXPECT_EQ(info->sessionId, *id);
  // Logging off ends the session's processes.
  ASSERT_FALSE(WtsLogoffSession(*id));
  // 137 means ended by signal 9; a sleep left to finish would give 0.
  EXPECT_EQ(*sleeper->Wait(), 128 + 9);
  // A missing program is reported, not run.
  auto missing = CreateProcessAsUser(acct_, "/nonexistent/prog", {}, "");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("CreateProcessAsUser"), std::string::npos);
}

TEST_F(MachineTest, OtherAccountsCannotActForLocalSystem) {
  auto id = ModelLogon("Léa");
  ASSERT_TRUE(id);
  // Started before the fork, while the process is still root, so that the child can reach it.
  velmora::platform::testing::TempBroker broker;
  // The uid is dropped in a child, so the parent stays root for the clean-up.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Another account reaches the tables through the broker only.
    if (::seteuid(uid_) != 0) ::_exit(2);
    // From here the child reports by exit code, a different one for each check, and _exit keeps it
    // from running the fixture's clean-up.
    Account other;
    other.uid = uid_ + 1;
    if (!CreateProcessAsUser(other, "/bin/true", {}, "").error().Is(kErrPrivilegeNotHeld)) ::_exit(3);
    if (!WtsQueryUserToken(*id).error().Is(kErrPrivilegeNotHeld)) ::_exit(4);
    if (!ModelSetState(*id, ConnectState::Connected).Is(kErrPrivilegeNotHeld)) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed check shows in the raw status as its code times 256: exit code 3 prints 768.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(MachineTest, SnapshotMapsImagesUnderTheRoot) {
  auto bin = dir_ / "drive_c/Program Files/Jeu";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file("/bin/sleep", bin / "jeu");
  auto p = CreateProcessAsUser(*AccountByUid(0), "\"C:\\Program Files\\Jeu\\jeu\" 30", {}, "");
  ASSERT_TRUE(p) << p.error().Text();
  auto snap = ProcessSnapshot();
  ASSERT_TRUE(snap);
  bool found = false, self = false;
  for (const auto& e : *snap) {
    if (e.pid == uint32_t(p->Pid())) {
      found = true;
      EXPECT_EQ(e.image, "C:\\Program Files\\Jeu\\jeu");
      EXPECT_EQ(e.name, "jeu");
      EXPECT_EQ(e.ppid, uint32_t(::getpid()));
      EXPECT_EQ(e.sessionId, 0u);
    }
    self |= e.pid == uint32_t(::getpid());
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(self);
  EXPECT_TRUE(p->Running());
  ASSERT_FALSE(p->Terminate(1));
  // The 1 given to Terminate is not the exit code seen here: the process ends by signal 9, hence
  // 137. This wait also collects the process, so its pid is gone for the last check.
  EXPECT_EQ(*p->Wait(), 128 + 9);
  EXPECT_FALSE(p->Running());
  EXPECT_FALSE(p->Terminate(1));  // already ended: nothing to do
  EXPECT_TRUE(TerminateProcess(uint32_t(p->Pid()), 1).Is(kErrProcessGone));
}

TEST(CommandLine, SplitsLikeWindows) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  // Backslashes are special only before a quote. In the third case the two before b stay two, the
  // one before a quote makes that quote literal, and the four before "f g" become two while the
  // quote opens a quoted part.
  const Case cases[] = {
      {"\"C:\\Program Files\\Velmora\\velmora-svc.exe\"", {"C:\\Program Files\\Velmora\\velmora-svc.exe"}},
      {"\"a b\" locksession", {"a b", "locksession"}},
      {"a\\\\b \"c\\\"d\" e\\\\\\\\\"f g\"", {"a\\\\b", "c\"d", "e\\\\f g"}},
      {"  x\t y  ", {"x", "y"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.in), c.want) << c.in;
}

TEST(Folders, OwnerAndProtectionWithoutFollowingLinks) {
  auto dir = std::filesystem::temp_directory_path() / ("vlm-fold-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ::setenv("VELMORA_ROOT", (dir / "root").c_str(), 1);
  std::filesystem::create_directories(dir / "data");
  ::chmod((dir / "data").c_str(), 0755);
  std::filesystem::create_directory_symlink(dir / "data", dir / "link");
  // Mode 0755 is not enough, even with root as the owner.
  EXPECT_FALSE(IsProtected(*InspectFolder(dir / "data")));
  ASSERT_FALSE(ProtectFolder(dir / "data"));
  auto st = *InspectFolder(dir / "data");
  EXPECT_TRUE(IsProtected(st));
  EXPECT_EQ(st.ownerSid, kLocalSystemSid);
  // The link itself is reported, not the folder it leads to, and protecting it is refused.
  EXPECT_EQ(InspectFolder(dir / "link")->kind, FileKind::Link);
  EXPECT_TRUE(ProtectFolder(dir / "link"));
  EXPECT_EQ(InspectFolder(dir / "missing")->kind, FileKind::Missing);
  // Only the owner changes here, and that alone ends the protection.
  ASSERT_EQ(::chown((dir / "data").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(IsProtected(*InspectFolder(dir / "data")));
  std::filesystem::remove_all(dir);
  ::unsetenv("VELMORA_ROOT");
}

}  // namespace
