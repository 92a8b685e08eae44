// The real tray over the model's desktop: in this process (its loop against wakes posted from
// other threads, also under ThreadSanitizer), and as a child's account in a process of its own
// through the model's broker, watched and driven with `velmora-machine desktop` as a test
// script would.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/platform/accounts.h"
#include "internal/platform/desktop.h"
#include "internal/platform/process.h"
#include "internal/platform/testroot.h"
#include "internal/platform/wts.h"
#include "internal/winui/winui.h"

namespace velmora::winui {
namespace {

using namespace std::chrono_literals;

// Until cond holds or 5 s have passed.
template <class F>
bool eventually(F cond) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check after the deadline, so a condition that became true during the final 50 ms
  // pause still counts.
  return cond();
}

// Runs the tray inside the test process. The tray's desktop calls name no session while the tests
// read the desktop of session_, so SetUp logs the account on and puts that session's number in the
// environment. TearDown removes it, or later tests in this process would inherit it.
class TrayInProcess : public platform::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    ASSERT_TRUE(platform::AddAccount("enfant", 23610u, false));
    auto s = platform::ModelLogon("enfant");
    ASSERT_TRUE(s);
    session_ = *s;
    ::setenv("VELMORA_SESSION_ID", std::to_string(session_).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELMORA_SESSION_ID");
    TempRoot::TearDown();
  }
  uint32_t session_ = 0;
};

TEST_F(TrayInProcess, HandlersRunOnTheTraysThreadWhateverThreadPostsTheWake) {
  std::atomic<int> wakes{0}, timers{0};
  std::atomic<bool> foreign{false};
  std::thread::id trayThread;
  // The handlers are handed to Tray's constructor, so the click handler can only reach the tray
  // through this pointer. It is filled before the loop thread starts, so that thread reads it
  // without a race.
  Tray* t = nullptr;
  Handlers h;
  const auto mine = [&] {
    if (std::this_thread::get_id() != trayThread) foreign = true;
  };
  h.OnWake = [&] {
    mine();
    ++wakes;
  };
  h.OnTimer = [&] {
    mine();
    ++timers;
  };
  h.OnTrayClick = [&] {
    mine();
    t->SetTip("clic");
    t->SetIcon({0xE8, 0xA8, 0x3C});
  };
  Tray tray(h);
  t = &tray;
  tray.Wake();  // before the window exists: dropped
  std::atomic<bool> ran{false};
  std::jthread loop([&] {
    trayThread = std::this_thread::get_id();
    ran = true;
    EXPECT_FALSE(tray.Run("départ", {0x7C, 0x8A, 0xA0}));
  });
  // Run sets window_ before it adds the icon, so once the icon shows, wakes are queued instead of
  // dropped. The bytes 7C, 8A and A0 are packed as 0x7C8AA0.
  ASSERT_TRUE(eventually([&] {
    auto s = platform::DesktopShow(session_);
    return s && s->icon == 0x7C8AA0u && s->tip == "départ";
  }));
  {
    std::jthread a([&] {
      for (int i = 0; i < 200; ++i) tray.Wake();
    });
    std::jthread b([&] {
      for (int i = 0; i < 200; ++i) tray.Wake();
    });
  }
  // No exact count can be expected: a wake posted while another is pending merges into it, so 400
  // posts may give far fewer calls.
  ASSERT_TRUE(eventually([&] { return wakes > 0; }));
  // pollDesktop answers a tray-click only after its handler has returned, so the new tip and
  // colour are read right after this call, without polling.
  ASSERT_TRUE(platform::DesktopSend(session_, "tray-click", 0, 5s));
  auto s = platform::DesktopShow(session_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tip, "clic");
  EXPECT_EQ(s->icon, 0xE8A83Cu);
  EXPECT_EQ(*platform::DesktopIconFile(session_), IcoFile(DrawIcon({0xE8, 0xA8, 0x3C})));
  ASSERT_TRUE(eventually([&] { return timers >= 1; }));
  tray.Close();
  loop.join();
  EXPECT_FALSE(foreign);
  // Wake is called 1 + 2 × 200 = 401 times, and each call leads to at most one OnWake.
  EXPECT_LE(wakes, 401);
  EXPECT_FALSE(platform::DesktopShow(session_)->icon);  // the icon goes with the window
  auto gone = platform::DesktopSend(session_, "tray-click", 0, 1s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), platform::NoTrayError(session_).Text());
}

// ---- A probe as a child's account, through the broker.

struct Out {
  // Stays -1 when popen fails, and is -1 again when the command did not exit normally, so it
  // cannot be mistaken for an exit code.
  int rc = -1;
  std::string text;
};

// Runs the machine program through the shell with its error output merged into text, so refusals
// can be checked too. args goes in unquoted and the shell splits it into words.
Out machine(const std::string& args) {
  Out o;
  std::string cmd = std::string(VELMORA_MACHINE_BIN) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return o;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) o.text.append(buf, n);
  int st = ::pclose(p);
  o.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// Two accounts, each with its own session, and a copy of the probe for them to run. Mode 0755 on
// the root and the probe lets accounts other than the test's enter the one and execute the other.
class TrayAsChild : public platform::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    ::chmod(root_.c_str(), 0755);
    kid_ = *platform::AddAccount("enfant", 23611u, false);
    sister_ = *platform::AddAccount("soeur", 23612u, false);
    kidS_ = *platform::ModelLogon("enfant");
    sisterS_ = *platform::ModelLogon("soeur");
    probe_ = root_ / "probe";
    std::filesystem::copy_file(VELMORA_TRAY_PROBE, probe_);
    ::chmod(probe_.c_str(), 0755);
    broker_ = std::make_unique<platform::testing::TempBroker>();
  }
  void TearDown() override {
    // The broker is ended before TempRoot::TearDown; left to the member's destructor, it would
    // outlive that call.
    broker_.reset();
    TempRoot::TearDown();
  }
  platform::ProcessHandle start(const platform::Account& a, uint32_t session) {
    auto h = platform::CreateProcessAsUser(a, probe_.string() + " tray", platform::UserEnvironment(a, session), "");
    EXPECT_TRUE(h) << h.error().Text();
    return std::move(*h);
  }
  std::string show(uint32_t s) { return machine("desktop show " + std::to_string(s)).text; }
  bool shows(uint32_t s, const std::string& line) {
    return eventually([&] { return show(s).find(line) != std::string::npos; });
  }

  platform::Account kid_, sister_;
  uint32_t kidS_ = 0, sisterS_ = 0;
  std::filesystem::path probe_;
  std::unique_ptr<platform::testing::TempBroker> broker_;
};

// One long scenario whose steps build on each other: the colour that follows the tray-click and
// the tip that follows the lock are what the restarted shell must show again. SIGTERM comes after
// every step that needs a live tray.
TEST_F(TrayAsChild, DrivenAndWatchedThroughTheDesktopVerbs) {
  const std::string kid = std::to_string(kidS_);
  EXPECT_EQ(machine("desktop tray-click " + kid).text,
            "erreur : aucune icône dans la zone de notification de la session " + kid + "\n");
  EXPECT_EQ(machine("desktop tray-click " + kid).rc, 1);
  // Exit code 2 answers a malformed command, here an item that is not a number and then a missing
  // session; 1 answers a well-formed request that was refused.
  EXPECT_EQ(machine("desktop click " + kid + " zéro").rc, 2);
  EXPECT_EQ(machine("desktop show").rc, 2);

  auto tray = start(kid_, kidS_);
  ASSERT_TRUE(shows(kidS_, "icon 3DA58E\ntip \"sonde\"\n")) << show(kidS_);
  EXPECT_TRUE(shows(kidS_, "\"réveil\" \"la sonde a été réveillée\"\n")) << show(kidS_);

  // A second copy in the same session gives way; one in another session runs.
  auto second = start(kid_, kidS_);
  EXPECT_EQ(*second.Wait(), 0);
  auto other = start(sister_, sisterS_);
  EXPECT_TRUE(shows(sisterS_, "icon 3DA58E")) << show(sisterS_);

  // A menu input opens the menu without a choice, so showMenu answers with the items and does not
  // call OnCommand.
  auto menu = machine("desktop menu " + kid);
  EXPECT_EQ(menu.text, "1 - \"Mon temps\"\n0 - \"\"\n5 grayed \"Utiliser ma tirelire\"\n6 checked \"Mode devoirs\"\nclosed\n");
  EXPECT_EQ(menu.rc, 0);
  // Item 5 is in the menu but grayed, and item 9 is not in it. showMenu refuses both and leaves
  // chosen at 0, so OnCommand does not run.
  auto grayed = machine("desktop click " + kid + " 5");
  EXPECT_EQ(grayed.rc, 1);
  EXPECT_NE(grayed.text.find("l'élément 5 du menu est grisé"), std::string::npos) << grayed.text;
  EXPECT_EQ(machine("desktop click " + kid + " 9").rc, 1);
  EXPECT_EQ(show(kidS_).find("\"commande\""), std::string::npos);  // nothing was chosen

  auto chosen = machine("desktop click " + kid + " 1");
  EXPECT_EQ(chosen.rc, 0);
  EXPECT_NE(chosen.text.find("chosen 1\n"), std::string::npos);
  std::string s = show(kidS_);
  EXPECT_NE(s.find("\"commande\" \"1\"\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" running time \"ppid=" + std::to_string(tray.Pid()) + "\" \"message=dis \\\"bonjour\\\"\"\n"),
            std::string::npos)
      << s;

  EXPECT_EQ(machine("desktop tray-click " + kid).rc, 0);
  EXPECT_TRUE(shows(kidS_, "icon E8A83C\n"));
  EXPECT_EQ(machine("desktop balloon-click " + kid).rc, 0);
  EXPECT_TRUE(shows(kidS_, "tip \"bulle cliquée\"\n"));

  // The session's lock flag reaches the tray within a second.
  ASSERT_FALSE(platform::ModelSetLocked(kidS_, true));
  // OnSession runs only when a poll finds the flag different from the stored locked_, so the lock
  // is reported once, not every 150 ms.
  EXPECT_TRUE(shows(kidS_, "tip \"session verrouillée\"\n")) << show(kidS_);

  // A restarted shell: the icon comes back in its current colour with its current tip.
  EXPECT_EQ(machine("desktop shell-restart " + kid).rc, 0);
  EXPECT_NE(show(kidS_).find("icon E8A83C\ntip \"session verrouillée\"\n"), std::string::npos) << show(kidS_);

  EXPECT_EQ(machine("desktop idle " + kid + " 75").rc, 0);
  EXPECT_NE(show(kidS_).find("idle 75\n"), std::string::npos);
  EXPECT_EQ(machine("desktop foreground " + kid + " " + std::to_string(tray.Pid())).rc, 0);
  // The foreground program appears as the bare file name of the copy made in SetUp, without its
  // directory.
  EXPECT_NE(show(kidS_).find("foreground probe\n"), std::string::npos) << show(kidS_);
  EXPECT_TRUE(shows(kidS_, "\"minuterie\" \"2 s\"\n"));  // its 1 s timer ran twice
  EXPECT_EQ(machine("desktop foreground " + kid + " " + std::to_string(other.Pid())).rc, 1);  // another session's

  // SIGTERM closes the window: Run returns, the icon goes, the program ends normally.
  ASSERT_EQ(::kill(tray.Pid(), SIGTERM), 0);
  EXPECT_EQ(*tray.Wait(), 0);
  s = show(kidS_);
  EXPECT_NE(s.find("icon absent\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" ended time "), std::string::npos) << s;
  EXPECT_EQ(machine("desktop menu " + kid).rc, 1);
  (void)other.Terminate(0);
}

}  // namespace
}  // namespace velmora::winui
