/*
 * Checks the registry through its public interface, against real files in temporary folders that
 * VELMORA_ROOT points to. The fixture tests work in one process on a new root per test; the later
 * ones fork children to check concurrent opening, change notification between processes and the
 * rights of another account. A forked child reports through its exit code, which the parent
 * collects with waitpid. The root must be set before OpenRegistry is called, and the tests that
 * expect LocalSystem or switch account need to run as root.
 */
#include "internal/platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/platform/accounts.h"
#include "internal/platform/testroot.h"

using namespace velmora::platform;
using velmora::common::Error;

namespace {

// Each test gets its own machine: the registry is cached per root.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    // The pid keeps parallel runs apart and the counter keeps the tests of one run apart;
    // remove_all clears what an earlier run with the same pid may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("vlm-reg-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(dir_);
    ::setenv("VELMORA_ROOT", dir_.c_str(), 1);
    auto r = OpenRegistry();
    ASSERT_TRUE(r) << r.error().Text();
    reg_ = *r;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ::unsetenv("VELMORA_ROOT");
  }
  std::filesystem::path dir_;
  std::shared_ptr<Registry> reg_;
};

constexpr Hive LM = Hive::LocalMachine;

TEST_F(RegistryTest, ValuesRoundTripByType) {
  struct Case {
    const char* name;
    RegValue v;
  };
  // Covers the edges of the stored form: the default value, empty text, an empty list, an empty
  // item inside a list, numbers with high bits set, and bytes that include NUL.
  const Case cases[] = {
      {"", RegValue::String("défaut")},
      {"Text", RegValue::String("")},
      {"Num", RegValue::Dword(0xfffffffe)},
      {"Big", RegValue::Qword(0x0123456789abcdefULL)},
      {"List", RegValue::Multi({"8.8.8.8", "", "1.1.1.1"})},
      {"Empty", RegValue::Multi({})},
      {"Bytes", RegValue::Binary(std::string("\x00\xff\x10", 3))},
  };
  for (const auto& c : cases) {
    // An Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
    ASSERT_FALSE(reg_->SetValue(LM, "SOFTWARE\\Velmora", c.name, c.v)) << c.name;
    // Read back under another spelling of the path, so the round trip also depends on case
    // folding.
    auto got = reg_->GetValue(LM, "software\\VELMORA", c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    // The fields that the type does not use are compared too: they must come back at their
    // defaults.
    EXPECT_EQ(got->type, c.v.type) << c.name;
    EXPECT_EQ(got->str, c.v.str) << c.name;
    EXPECT_EQ(got->dword, c.v.dword) << c.name;
    EXPECT_EQ(got->qword, c.v.qword) << c.name;
    EXPECT_EQ(got->multi, c.v.multi) << c.name;
    EXPECT_EQ(got->binary, c.v.binary) << c.name;
  }
  // Values with a NUL inside cannot be stored faithfully and are refused.
  EXPECT_TRUE(reg_->SetValue(LM, "SOFTWARE\\Velmora", "Bad", RegValue::Multi({std::string("a\0b", 3)})));
  EXPECT_TRUE(reg_->SetValue(LM, "SOFTWARE\\Velmora", "Bad", RegValue::String(std::string("a\0b", 3))));
}

TEST_F(RegistryTest, NamesIgnoreCaseKeepCaseAndOrder) {
  ASSERT_FALSE(reg_->SetString(LM, "SOFTWARE\\Velmora", "ServerURL", "https://a"));
  ASSERT_FALSE(reg_->SetString(LM, "SOFTWARE\\Velmora", "EnrollCode", "x"));
  // Replaces the data of ServerURL but not its stored name or its place in the list, as the
  // ValueNames check below expects.
  ASSERT_FALSE(reg_->SetString(LM, "software\\velmora", "SERVERURL", "https://b"));  // same value
  ASSERT_FALSE(reg_->CreateKey(LM, "SOFTWARE\\Velmora\\DnsBackup"));
  ASSERT_FALSE(reg_->CreateKey(LM, "SOFTWARE\\Velmora\\ConsentBackup"));
  ASSERT_FALSE(reg_->CreateKey(LM, "SOFTWARE\\VELMORA\\dnsbackup"));  // exists already
  EXPECT_EQ(*reg_->GetString(LM, "Software\\Velmora", "serverurl"), "https://b");
  EXPECT_EQ(*reg_->ValueNames(LM, "SOFTWARE\\Velmora"),
            (std::vector<std::string>{"ServerURL", "EnrollCode"}));
  EXPECT_EQ(*reg_->SubKeys(LM, "SOFTWARE\\Velmora"),
            (std::vector<std::string>{"DnsBackup", "ConsentBackup"}));
  // SetString created this key on the way, with the spelling of the first call; the later
  // "software\velmora" must not add a second one.
  EXPECT_EQ(*reg_->SubKeys(LM, "SOFTWARE"), (std::vector<std::string>{"Velmora"}));
  // Latin-1 letters fold too.
  ASSERT_FALSE(reg_->SetDword(LM, "SOFTWARE\\Éditeur", "Été", 3));
  // É (C3 89) and é (C3 A9) fold to the same bytes, in the key path as well as in the value name.
  EXPECT_EQ(*reg_->GetDword(LM, "SOFTWARE\\éDITEUR", "éTÉ"), 3u);
}

TEST_F(RegistryTest, ErrorsAreDistinguishable) {
  ASSERT_FALSE(reg_->SetDword(LM, "SOFTWARE\\Velmora\\Sub", "N", 1));
  struct Case {
    const char* what;
    Error err;
    const Error* want;  // nullptr: any error that is not one of the fixed ones
  };
  // The calls run while the array is being filled, from top to bottom, so the loop below looks at
  // errors already collected.
  const Case cases[] = {
      {"value of missing key", reg_->GetValue(LM, "SOFTWARE\\Nope", "X").error(), &kErrRegNotFound},
      {"missing value", reg_->GetValue(LM, "SOFTWARE\\Velmora\\Sub", "X").error(), &kErrRegNotFound},
      {"delete missing value", reg_->DeleteValue(LM, "SOFTWARE\\Velmora\\Sub", "X"), &kErrRegNotFound},
      {"delete missing key", reg_->DeleteKey(LM, "SOFTWARE\\Nope"), &kErrRegNotFound},
      {"delete missing tree", reg_->DeleteTree(LM, "SOFTWARE\\Nope"), &kErrRegNotFound},
      {"subkeys of missing key", reg_->SubKeys(LM, "SOFTWARE\\Nope").error(), &kErrRegNotFound},
      {"key with sub-keys", reg_->DeleteKey(LM, "SOFTWARE\\Velmora"), &kErrRegHasSubkeys},
      {"wrong accessor", reg_->GetString(LM, "SOFTWARE\\Velmora\\Sub", "N").error(), &kErrRegWrongType},
      {"empty component", reg_->CreateKey(LM, "SOFTWARE\\\\Velmora"), nullptr},
      {"leading backslash", reg_->CreateKey(LM, "\\SOFTWARE"), nullptr},
      {"hive root", reg_->DeleteTree(LM, ""), nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.what;
    if (c.want) {
      EXPECT_TRUE(c.err.Is(*c.want)) << c.what << ": " << c.err.Text();
    } else {
      EXPECT_FALSE(c.err.Is(kErrRegNotFound) || c.err.Is(kErrRegHasSubkeys)) << c.what;
    }
  }
  // The refused DeleteKey on the parent and the failed DeleteValue must have left this key in
  // place.
  EXPECT_TRUE(reg_->KeyExists(LM, "SOFTWARE\\Velmora\\Sub"));
  ASSERT_FALSE(reg_->DeleteKey(LM, "SOFTWARE\\Velmora\\Sub"));
  EXPECT_FALSE(reg_->KeyExists(LM, "SOFTWARE\\Velmora\\Sub"));
  // One write creates A, B and C, which gives DeleteTree several levels to remove.
  ASSERT_FALSE(reg_->SetDword(LM, "SOFTWARE\\Velmora\\A\\B\\C", "N", 1));
  ASSERT_FALSE(reg_->DeleteTree(LM, "SOFTWARE\\Velmora"));
  EXPECT_FALSE(reg_->KeyExists(LM, "SOFTWARE\\Velmora\\A\\B"));
  // The deletion goes down from the named key and leaves its parent alone.
  EXPECT_TRUE(reg_->KeyExists(LM, "SOFTWARE"));
  // A re-created key starts empty: nothing of the deleted subtree survives.
  ASSERT_FALSE(reg_->CreateKey(LM, "SOFTWARE\\Velmora\\A"));
  EXPECT_TRUE(reg_->SubKeys(LM, "SOFTWARE\\Velmora\\A")->empty());
}

TEST_F(RegistryTest, ThirtyTwoBitViewOfSoftware) {
  // Written through the 32-bit view, this lands under WOW6432Node, where the 64-bit view finds it
  // by its full path but not under SOFTWARE\Mozilla.
  ASSERT_FALSE(reg_->SetString(LM, "SOFTWARE\\Mozilla", "V", "32", View::Reg32));
  EXPECT_EQ(*reg_->GetString(LM, "SOFTWARE\\WOW6432Node\\Mozilla", "V"), "32");
  EXPECT_TRUE(reg_->GetValue(LM, "SOFTWARE\\Mozilla", "V").error().Is(kErrRegNotFound));
  // Already redirected paths and keys outside SOFTWARE are the same in both views.
  EXPECT_EQ(*reg_->GetString(LM, "SOFTWARE\\WOW6432Node\\Mozilla", "V", View::Reg32), "32");
  ASSERT_FALSE(reg_->SetDword(LM, "SYSTEM\\CurrentControlSet\\Services\\X", "Start", 4, View::Reg32));
  EXPECT_EQ(*reg_->GetDword(LM, "SYSTEM\\CurrentControlSet\\Services\\X", "Start"), 4u);
}

TEST_F(RegistryTest, CurrentUserIsTheCallersKey) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  // Root counts as LocalSystem, whose SID is S-1-5-18, so the same value must show up under that
  // key of HKEY_USERS.
  ASSERT_FALSE(reg_->SetDword(Hive::CurrentUser, "Software\\Microsoft\\ColorFiltering", "Active", 1));
  EXPECT_EQ(*reg_->GetDword(Hive::Users, "S-1-5-18\\Software\\Microsoft\\ColorFiltering", "Active"), 1u);
}

TEST_F(RegistryTest, CountersFollowTheSubtree) {
  auto counter = [&](const char* p) { return *reg_->ChangeCounter(LM, p); };
  // A key that does not exist has counter 0 and is not an error, so a watcher can start before the
  // key is created.
  EXPECT_EQ(counter("SOFTWARE\\Velmora"), 0u);
  ASSERT_FALSE(reg_->SetDword(LM, "SOFTWARE\\Velmora\\Deep", "N", 1));
  ASSERT_FALSE(reg_->CreateKey(LM, "SOFTWARE\\Other"));
  // The baseline is taken after both writes; from here on a higher number can only come from the
  // calls below.
  uint64_t top = counter("SOFTWARE\\Velmora"), deep = counter("SOFTWARE\\Velmora\\Deep");
  EXPECT_GT(top, 0u);
  EXPECT_GT(deep, 0u);
  // A change elsewhere leaves the subtree's counter alone; re-creating an existing key too.
  ASSERT_FALSE(reg_->SetDword(LM, "SOFTWARE\\Other", "N", 1));
  ASSERT_FALSE(reg_->CreateKey(LM, "SOFTWARE\\Velmora\\Deep"));
  EXPECT_EQ(counter("SOFTWARE\\Velmora"), top);
  // The path is spelled differently on purpose: the change must reach the counters of the key and
  // of its parent whatever the case used.
  ASSERT_FALSE(reg_->SetDword(LM, "software\\velmora\\deep", "N", 2));
  EXPECT_GT(counter("SOFTWARE\\Velmora"), top);
  EXPECT_GT(counter("SOFTWARE\\Velmora\\Deep"), deep);
  // Deleting a parent is a change for a watcher of a key below it.
  deep = counter("SOFTWARE\\Velmora\\Deep");
  ASSERT_FALSE(reg_->DeleteTree(LM, "SOFTWARE\\Velmora"));
  // The key is gone by now, yet its counter must still be readable and higher than before.
  EXPECT_GT(counter("SOFTWARE\\Velmora\\Deep"), deep);
}

TEST_F(RegistryTest, WaitChangeWakesOnChangeStopOrTimeout) {
  auto seen = *reg_->ChangeCounter(LM, "SOFTWARE\\Velmora");
  // Timeout: returns the same counter.
  EXPECT_EQ(*reg_->WaitChange(LM, "SOFTWARE\\Velmora", seen, std::chrono::milliseconds(10), {}), seen);
  // Stop: returns without waiting for the (long) timeout.
  std::stop_source ss;
  // The stop may be requested before or after the wait below begins; the wait must return early in
  // both cases.
  std::jthread stopper([&] { ss.request_stop(); });
  EXPECT_EQ(*reg_->WaitChange(LM, "SOFTWARE\\Velmora", seen, std::chrono::hours(1), ss.get_token()), seen);
  stopper.join();
  // Change from another thread.
  std::jthread writer([&] { ASSERT_FALSE(reg_->SetDword(LM, "SOFTWARE\\Velmora", "N", 1)); });
  // The write may already be done when this call starts. It still returns, because the counter is
  // compared with seen and no event has to be caught. The empty stop token never asks for a stop.
  auto got = reg_->WaitChange(LM, "SOFTWARE\\Velmora", seen, std::chrono::hours(1), {});
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_NE(*got, seen);
}

// Processes opening a registry that does not exist yet, all at the same instant (the service,
// the watchdog and the broker at first start): each one opens it and writes.
TEST(RegistryProcesses, SeveralOpenANewFileAtOnce) {
  constexpr int kProcs = 6;
  // Each round uses a new folder, so the race to create the file is run 20 times.
  for (int round = 0; round < 20; ++round) {
    auto dir = std::filesystem::temp_directory_path() /
               ("vlm-reg-open-" + std::to_string(::getpid()) + "-" + std::to_string(round));
    std::filesystem::remove_all(dir);
    ::setenv("VELMORA_ROOT", dir.c_str(), 1);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < kProcs; ++k) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        // read returns 0 only at end of file, which comes once the parent and all children have
        // closed their write ends. Without the close just above, a child would hold the pipe open
        // and wait for ever.
        if (::read(gate[0], &c, 1) != 0) ::_exit(4);  // released together when the pipe closes
        auto reg = OpenRegistry();
        // _exit leaves without running the destructors and exit handlers the child inherited from
        // the test process.
        if (!reg) ::_exit(2);
        // Each child writes its own value name, p0 to p5, so no write replaces another.
        if ((*reg)->SetDword(LM, "SOFTWARE\\Velmora", "p" + std::to_string(k), 1)) ::_exit(3);
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // The status printed is the raw one from waitpid: exit code 2, a failed open, shows as 512
      // on Linux.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
    }
    std::filesystem::remove_all(dir);
  }
  ::unsetenv("VELMORA_ROOT");
}

// Two processes write the same key at once while this one watches it.
TEST(RegistryProcesses, TwoWritersOneWatcher) {
  auto dir = std::filesystem::temp_directory_path() / ("vlm-reg-mp-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ::setenv("VELMORA_ROOT", dir.c_str(), 1);
  constexpr int kPerWriter = 40;
  // Children fork before this process opens this root, so none of them inherits a connection.
  std::vector<pid_t> kids;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto reg = OpenRegistry();
      if (!reg) ::_exit(2);
      for (int i = 0; i < kPerWriter; ++i) {
        // The names run from w0-0 to w1-39 without repeats, so the finished key holds exactly 80
        // values.
        std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        if ((*reg)->SetDword(LM, "SOFTWARE\\Velmora\\Shared", name, uint32_t(i))) ::_exit(3);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  auto reg = OpenRegistry();
  ASSERT_TRUE(reg) << reg.error().Text();
  // 0 is the counter of a subtree never written to, so any write made before the first wait
  // already counts as a change.
  uint64_t seen = 0;
  int wakeups = 0;
  // Wait before each look: the writers may well be done before this process first reads, and
  // the watcher must still be woken by what they wrote.
  for (;;) {
    auto next = (*reg)->WaitChange(LM, "SOFTWARE\\Velmora", seen, std::chrono::seconds(30), {});
    ASSERT_TRUE(next) << next.error().Text();
    // On timeout WaitChange returns the counter it was given, so an equal number means 30 seconds
    // without a change.
    ASSERT_NE(*next, seen) << "no change within the timeout";
    seen = *next;
    ++wakeups;
    auto names = (*reg)->ValueNames(LM, "SOFTWARE\\Velmora\\Shared");
    // The key may not exist yet, hence the test on names. If values are still missing, their
    // writes come after the counter was read, so the next wait cannot miss them.
    if (names && names->size() == 2 * kPerWriter) break;
  }
  EXPECT_GT(wakeups, 0);
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(*(*reg)->GetDword(LM, "SOFTWARE\\Velmora\\Shared", "w1-39"), 39u);
  std::filesystem::remove_all(dir);
  ::unsetenv("VELMORA_ROOT");
}

// Another account reads the machine's keys and writes only its own.
TEST(RegistryAccess, OtherAccountsWriteOnlyTheirOwnKey) {
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  auto dir = std::filesystem::temp_directory_path() / ("vlm-reg-acl-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ::setenv("VELMORA_ROOT", dir.c_str(), 1);
  // Added before the fork, so that uid 4242 is known to the model and the child has its SID at
  // hand.
  auto acct = AddAccount("vlm-acl", 4242u, false);
  auto reg = OpenRegistry();
  ASSERT_TRUE(acct && reg);
  ASSERT_FALSE((*reg)->SetString(LM, "SOFTWARE\\Velmora", "ServerURL", "https://x"));
  velmora::platform::testing::TempBroker broker;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::seteuid(4242) != 0) ::_exit(3);
    // Opened again after the switch of account, since reg was opened as root.
    auto mine = OpenRegistry();  // through the broker from here on
    if (!mine) ::_exit(2);
    auto& r = **mine;
    if (!r.SetDword(LM, "SOFTWARE\\Velmora", "N", 1).Is(kErrAccessDenied)) ::_exit(4);
    if (!r.SetDword(Hive::Users, "S-1-5-18\\Software", "N", 1).Is(kErrAccessDenied)) ::_exit(5);
    auto url = r.GetString(LM, "SOFTWARE\\Velmora", "ServerURL");
    if (!url || *url != "https://x") ::_exit(6);
    if (r.SetDword(Hive::CurrentUser, "Software\\Velmora", "N", 7)) ::_exit(7);
    // Reading the value back by SID shows that HKEY_CURRENT_USER led to this account's own key.
    auto own = r.GetDword(Hive::Users, acct->sid + "\\Software\\Velmora", "N");
    if (!own || *own != 7) ::_exit(8);
    // Reading HKLM is allowed, so a missing value must be reported as not found through the broker
    // too, and not as a refusal.
    if (!r.GetDword(LM, "SOFTWARE\\Velmora", "Absent").error().Is(kErrRegNotFound)) ::_exit(9);
    // Change notification through the broker sees its own write.
    auto seen = r.ChangeCounter(Hive::CurrentUser, "Software", View::Reg64);
    // The counter is read before the write; read after it, the wait below would have no change to
    // report.
    if (!seen || r.SetDword(Hive::CurrentUser, "Software\\Velmora", "N", 8)) ::_exit(10);
    auto now = r.WaitChange(Hive::CurrentUser, "Software", *seen, std::chrono::seconds(5), {}, View::Reg64);
    if (!now || *now == *seen) ::_exit(11);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  // The exit code names the step that failed: 4 and 5 are writes that were not refused, 7 is the
  // account's own write failing, 11 is a change not noticed.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::filesystem::remove_all(dir);
  ::unsetenv("VELMORA_ROOT");
}

}  // namespace
