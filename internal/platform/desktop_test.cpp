/*
 * Runs the desktop calls against a temporary root holding two accounts, each logged on to its own
 * session. Calls made as an ordinary user run in another process under that uid with a TempBroker
 * up, while the test process makes its own calls as root and inspects the result with DesktopShow.
 * Both sides meet in the store under the temporary root, so what one process writes the other can
 * read. VELMORA_SESSION_ID picks the session for direct calls, which is why it is cleared after
 * each test.
 */
#include "internal/platform/desktop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "internal/platform/accounts.h"
#include "internal/platform/testroot.h"
#include "internal/platform/wts.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using common::Error;

// The smallest .ico header the model accepts; it keeps the bytes as they come.
const std::string kIco("\0\0\1\0\1\0", 6);

// Turns a result into comparable text; an empty Error reads "ok", so one string can check several
// calls from another process.
std::string Text(const Error& e) { return e ? e.Text() : "ok"; }

using platform::testing::RunAs;

class DesktopModel : public testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    ::chmod(root_.c_str(), 0755);
    ASSERT_TRUE(AddAccount("enfant", kKid, false));
    ASSERT_TRUE(AddAccount("soeur", kSister, false));
    // The sessions are opened in this order, and the logoff test relies on the ids that result.
    kidS_ = *ModelLogon("enfant");
    sisterS_ = *ModelLogon("soeur");
  }
  void TearDown() override {
    ::unsetenv("VELMORA_SESSION_ID");
    TempRoot::TearDown();
  }
  // The same uids serve for the accounts and for RunAs, which ties a process to its account's
  // session.
  static constexpr uid_t kKid = 23613, kSister = 23614;
  uint32_t kidS_ = 0, sisterS_ = 0;
};

TEST_F(DesktopModel, AProcessChangesItsOwnSessionsDesktopAndNoOther) {
  testing::TempBroker broker;
  const uint32_t sister = sisterS_;
  std::string out = RunAs(kKid, [&] {
    // Naming the sister's session does not move a process out of its own account's sessions.
    ::setenv("VELMORA_SESSION_ID", std::to_string(sister).c_str(), 1);
    // The map sorts by key, so the expected string below is alphabetical and not in call order.
    // The calls themselves are ordered: the icon comes first because the balloon is accepted only
    // from the icon's process.
    std::map<std::string, std::string> r;
    r["add icon"] = Text(DesktopAddIcon(0x3DA58E, kIco, "à moi"));
    r["balloon"] = Text(DesktopBalloon("titre", "texte"));
    r["bad icon"] = Text(DesktopSetIcon(0x3DA58E, "pas une icône"));
    // One above 0xFFFFFF, the largest 24-bit colour.
    r["bad colour"] = Text(DesktopSetIcon(0x1000000, kIco));
    r["show other"] = Text(DesktopShow(sister).error());
    r["click other"] = Text(DesktopSend(sister, "tray-click", 0, 1s).error());
    r["idle other"] = Text(DesktopSetIdle(sister, 5));
    r["foreground other"] = Text(DesktopSetForegroundImage(sister, "jeu.exe"));
    r["clear other"] = Text(DesktopClear(sister));
    std::string s;
    for (const auto& [k, v] : r) s += k + "=" + v + "\n";
    return s;
  });
  const std::string denied = kErrPrivilegeNotHeld.Text();
  EXPECT_EQ(out, "add icon=ok\nbad colour=bureau : couleur invalide\nbad icon=bureau : icône invalide\nballoon=ok\n"
                 "clear other=" + denied + "\nclick other=" + denied + "\nforeground other=" + denied +
                 "\nidle other=" + denied + "\nshow other=" + denied + "\n");
  auto kid = DesktopShow(kidS_);
  ASSERT_TRUE(kid);
  // The balloon stays in the journal after its process has ended; the icon does not.
  ASSERT_EQ(kid->balloons.size(), 1u);
  EXPECT_EQ(kid->balloons[0].title, "titre");
  EXPECT_FALSE(kid->icon);  // its process has ended
  EXPECT_TRUE(DesktopShow(sisterS_)->balloons.empty());

  // Only the icon's own process changes it.
  out = RunAs(kKid, [] { return Text(DesktopSetTip("volé")) + " " + Text(DesktopBalloon("a", "b")); });
  EXPECT_EQ(out, kErrNoIcon.Text() + " " + kErrNoIcon.Text());
}

// Uses a forked holder because the test needs a process that owns the name and then dies without
// releasing it.
TEST_F(DesktopModel, ALocalMutexBelongsToItsSessionAndIsFreedWhenItsHolderEnds) {
  testing::TempBroker broker;
  // The holder takes the name, says so, and waits to be killed.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(p[0]);
    // The group is changed first: once the uid is dropped, the process may no longer change its
    // gid.
    if (::setresgid(kKid, kKid, kKid) != 0 || ::setresuid(kKid, kKid, kKid) != 0) ::_exit(2);
    auto m = CreateNamedMutex("Local\\VelmoraUI");
    std::string r = Text(m ? Error{} : m.error());
    (void)!::write(p[1], r.data(), r.size());
    ::close(p[1]);
    // Keeps the holder, and with it the mutex, alive until the test kills it.
    for (;;) ::pause();
  }
  ::close(p[1]);
  char buf[256];
  // Blocks until the holder has reported, so the attempts below cannot run before the name is
  // taken. A holder that exits early gives an empty string and fails the check.
  ssize_t n = ::read(p[0], buf, sizeof(buf));
  ::close(p[0]);
  ASSERT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "ok");

  auto take = [] {
    auto m = CreateNamedMutex("Local\\VelmoraUI");
    return Text(m ? Error{} : m.error());
  };
  EXPECT_EQ(RunAs(kKid, take), kErrAlreadyExists.Text());
  EXPECT_EQ(RunAs(kSister, take), "ok");  // another session's namespace
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // SIGKILL left the holder no chance to release the name, so its end alone must have freed it.
  EXPECT_EQ(RunAs(kKid, take), "ok");
  // Closing the handle frees it at once; a bad name is refused.
  EXPECT_EQ(RunAs(kKid,
                  [] {
                    auto a = CreateNamedMutex("Local\\X");
                    if (!a) return a.error().Text();
                    a->Close();
                    auto b = CreateNamedMutex("X");  // a bare name is the session's too
                    // The second word is inverted: it reads "refusé" when the name with a further
                    // backslash is rejected, and "ok" would mean it was accepted.
                    return Text(b ? Error{} : b.error()) + " " +
                           Text(CreateNamedMutex("Local\\a\\b") ? Error{} : Error::New("refusé"));
                  }),
            "ok refusé");
}

// Here the test process is itself the tray, through the direct route without a broker. It stays
// alive throughout, so an emptied desktop can only come from logoff and logon, not from the death
// of the icon's process.
TEST_F(DesktopModel, LogonAndLogoffEmptyTheDesktop) {
  ::setenv("VELMORA_SESSION_ID", std::to_string(kidS_).c_str(), 1);
  // An Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(DesktopAddIcon(0x5E6BC4, kIco, "devoirs"));
  ASSERT_FALSE(DesktopBalloon("a", "b"));
  ASSERT_FALSE(DesktopSetIdle(kidS_, 30));
  ASSERT_FALSE(DesktopSetForegroundImage(kidS_, "C:\\Jeux\\Jeu.EXE"));
  ASSERT_FALSE(DesktopJournalWindow(uint32_t(::getpid()), "time", {"ppid=1"}, false));
  auto s = DesktopShow(kidS_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->icon, 0x5E6BC4u);
  EXPECT_EQ(s->tip, "devoirs");
  EXPECT_EQ(s->idleSec, 30u);
  EXPECT_EQ(s->foreground, "jeu.exe");
  ASSERT_EQ(s->windows.size(), 1u);
  EXPECT_TRUE(s->windows[0].running);

  // Session ids are reused: the next session 1 starts empty, though this process still lives.
  ASSERT_FALSE(WtsLogoffSession(kidS_));
  EXPECT_TRUE(DesktopShow(kidS_).error().Is(kErrSessionNotFound));
  EXPECT_TRUE(DesktopSetIdle(kidS_, 40).Is(kErrSessionNotFound));
  EXPECT_EQ(DesktopIconFile(kidS_)->size(), 0u);
  // With the sister logged off too, no session is left open, and the next logon is expected to get
  // the first id again.
  ASSERT_FALSE(WtsLogoffSession(sisterS_));
  ASSERT_EQ(*ModelLogon("enfant"), kidS_);
  s = DesktopShow(kidS_);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->icon);
  EXPECT_EQ(s->tip, "");
  EXPECT_TRUE(s->balloons.empty());
  EXPECT_TRUE(s->windows.empty());
  // Without a stored input the idle time is about 0; the margin allows for a slow run.
  EXPECT_LT(s->idleSec, 2u);
  EXPECT_EQ(s->foreground, "");

  // State left under an id no session has yet is gone when one opens with it.
  const uint32_t next = kidS_ + 1;
  ::setenv("VELMORA_SESSION_ID", std::to_string(next).c_str(), 1);
  // The direct route accepts a record for an id that no session has yet, which creates the
  // leftover that the logon must remove.
  ASSERT_FALSE(DesktopJournalWindow(uint32_t(::getpid()), "time", {}, false));
  ASSERT_EQ(*ModelLogon("soeur"), next);
  EXPECT_TRUE(DesktopShow(next)->windows.empty());
}

// No icon was ever added here, so the send fails at once with the no-tray error instead of waiting
// out its timeout.
TEST_F(DesktopModel, InputsNeedALiveIcon) {
  auto r = DesktopSend(kidS_, "tray-click", 0, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "aucune icône dans la zone de notification de la session " + std::to_string(kidS_));
  EXPECT_FALSE(DesktopSend(kidS_, "double-clic", 0, 1s));
  // The caller's desktop: none in the services' session.
  EXPECT_TRUE(DesktopAddIcon(1, kIco, ""));
}

}  // namespace
}  // namespace velmora::platform
