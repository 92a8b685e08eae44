/*
 * Runs the process model, the version block carried by files and the session lookup against real
 * child processes and real files. The process tests copy /bin/sleep to a Windows path, start it,
 * wait until the child shows that image and compare what snapshots and handles report. Child ends
 * whatever a test leaves running. The suite expects to run as root: it adds a Linux user, and a
 * directly started child is expected in session 0.
 */
#include "internal/platform/process_model.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/platform/process.h"
#include "internal/platform/root.h"
#include "internal/platform/testroot.h"
#include "internal/platform/version_block.h"
#include "internal/platform/wts.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// A child process started directly (as root, so in session 0), killed at the end.
struct Child {
  // Set to -1 once a test has reaped the process itself, so that the destructor does not signal a
  // pid the kernel may have given to another process.
  pid_t pid = -1;
  Child() = default;
  explicit Child(const std::vector<std::string>& argv) {
    // execv wants a null-terminated array of non-const pointers; they point into argv's strings,
    // which the forked child has in its own copy of memory.
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    pid = ::fork();
    // The parent returns at once, perhaps before the child has reached execv, which is why tests
    // call WaitImage. After a failed execv, _exit ends the child without running the test
    // program's exit handlers.
    if (pid == 0) {
      ::execv(a[0], a.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // The guard matters, since kill with -1 would signal every process the caller may signal.
    // Killing first keeps waitpid from blocking until the child's sleep has run out.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class ProcessModelTest : public testing::TempRoot {
 protected:
  // A copy of /bin/sleep at a Windows path.
  std::string Program(const std::string& windowsPath) {
    auto host = HostPath(windowsPath);
    fs::create_directories(host.parent_path());
    // A copy, not a symbolic link: /proc/PID/exe names the file that was really executed, so a
    // link would show up as its target.
    fs::copy_file("/bin/sleep", host, fs::copy_options::overwrite_existing);
    return host.string();
  }
  // Waits until the process has replaced its program image.
  static void WaitImage(pid_t pid, const std::string& host) {
    // At most 500 rounds of 5 ms, about 2.5 seconds.
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      // Before the exec the link still names the earlier image. With the error_code form a process
      // that is gone yields an empty path, and the loop goes on instead of throwing.
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == host) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // FAIL returns from this helper only; the test that called it carries on with the failure
    // recorded.
    FAIL() << "image not seen";
  }
};

// Follows one process from its first snapshot to its death, with two handles: one kills it, the
// other is then used on a process that is gone.
TEST_F(ProcessModelTest, SnapshotHandleTimesImageAndTerminate) {
  auto host = Program("C:\\Program Files\\Roblox\\Versions\\v1\\RobloxPlayerBeta.exe");
  Child c({host, "30"});
  WaitImage(c.pid, host);
  auto snap = CreateToolhelp32Snapshot();
  ASSERT_TRUE(snap) << snap.error().Text();
  const ToolhelpEntry* e = nullptr;
  for (const auto& x : *snap)
    if (x.pid == uint32_t(c.pid)) e = &x;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->exeFile, "RobloxPlayerBeta.exe");  // whole, not the kernel's 15 bytes
  EXPECT_EQ(e->ppid, uint32_t(::getpid()));
  auto s = ProcessIdToSessionId(uint32_t(c.pid));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, 0u);  // root: LocalSystem's services session

  auto h = OpenProcess(uint32_t(c.pid), ProcessAccess::QueryLimited);
  ASSERT_TRUE(h) << h.error().Text();
  auto t1 = GetProcessCreationTime(*h);
  ASSERT_TRUE(t1);
  // Within a minute of now, in 100-ns units since 1601.
  int64_t now = 116444736000000000LL + std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                                .count() * 10;
  // 600,000,000 units of 100 ns are 60 seconds.
  EXPECT_LT(std::abs(now - *t1), 600000000LL);
  auto h2 = OpenProcess(uint32_t(c.pid), ProcessAccess::Terminate);
  ASSERT_TRUE(h2);
  EXPECT_EQ(*GetProcessCreationTime(*h2), *t1);
  EXPECT_EQ(*QueryFullProcessImageName(*h), "C:\\Program Files\\Roblox\\Versions\\v1\\RobloxPlayerBeta.exe");
  EXPECT_TRUE(QueryFullProcessImageName(*h, 10).error().Is(kErrInsufficientBuffer));
  uint32_t len = 0;
  // The package check comes before the buffer check: a classic program gives kErrNoPackage even
  // with a null buffer of length 0.
  EXPECT_TRUE(GetPackageFullName(*h, &len, nullptr).Is(kErrNoPackage));

  // An Error is true when it holds a failure, so EXPECT_FALSE here means that the call succeeded.
  EXPECT_FALSE(TerminateProcessHandle(*h2, 1));
  int status = 0;
  // Reaping comes before the checks below, because a zombie still has its /proc entry.
  ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  c.pid = -1;
  // The handle outlives its process: every call on it fails, none reaches another process.
  EXPECT_TRUE(GetProcessCreationTime(*h).error().Is(kErrNoSuchProcess));
  EXPECT_TRUE(QueryFullProcessImageName(*h).error().Is(kErrNoSuchProcess));
  EXPECT_TRUE(TerminateProcessHandle(*h, 1).Is(kErrNoSuchProcess));
  // Pid 4 can be a live process on Linux, so the refusal has to come from the number itself.
  EXPECT_TRUE(OpenProcess(4, ProcessAccess::QueryLimited).error().Is(kErrNoSuchProcess));
  EXPECT_TRUE(OpenProcess(0, ProcessAccess::QueryLimited).error().Is(kErrNoSuchProcess));
}

// Keeps one handle across an exec: the pid stays the same, yet the creation time must move
// forward.
TEST_F(ProcessModelTest, ExecIsANewInstance) {
  auto game = Program("C:\\Games\\blocked.exe");
  // A launcher (the shell) that replaces itself with the game.
  std::string script = "read x; exec '" + game + "' 30";
  // The pipe lets the test choose the moment of the exec: the shell blocks in read until a newline
  // arrives.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    ::close(fds[1]);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[0]);
  Child guard;
  // Hands the pid to a Child so that the process is killed and reaped even when an ASSERT leaves
  // the test early.
  guard.pid = pid;
  // Time for the fork to become the shell. If the model met the process before that, the shell's
  // own exec would already count as a new instance.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(CreateToolhelp32Snapshot());
  auto h = OpenProcess(uint32_t(pid), ProcessAccess::QueryLimited);
  ASSERT_TRUE(h);
  auto before = GetProcessCreationTime(*h);
  ASSERT_TRUE(before);
  // Two readings without an exec between them must agree.
  EXPECT_EQ(*GetProcessCreationTime(*h), *before);
  ASSERT_EQ(::write(fds[1], "\n", 1), 1);
  ::close(fds[1]);
  WaitImage(pid, game);
  auto after = GetProcessCreationTime(*h);
  ASSERT_TRUE(after);
  EXPECT_GT(*after, *before);
  EXPECT_EQ(*GetProcessCreationTime(*h), *after);  // and stable from then on
  EXPECT_EQ(*QueryFullProcessImageName(*h), "C:\\Games\\blocked.exe");
}

TEST_F(ProcessModelTest, PackageFullName) {
  auto host = Program("C:\\Program Files\\WindowsApps\\Microsoft.MinecraftUWP_1.20.0_x64__8wekyb3d8bbwe\\Minecraft.exe");
  Child c({host, "30"});
  WaitImage(c.pid, host);
  auto h = OpenProcess(uint32_t(c.pid), ProcessAccess::QueryLimited);
  ASSERT_TRUE(h);
  uint32_t len = 0;
  // The first call only asks for the size, the usual Windows two-step.
  ASSERT_TRUE(GetPackageFullName(*h, &len, nullptr).Is(kErrInsufficientBuffer));
  std::string want = "Microsoft.MinecraftUWP_1.20.0_x64__8wekyb3d8bbwe";
  EXPECT_EQ(len, want.size() + 1);
  std::string buf(len - 1, '\0');
  // The name has 48 characters, so len is 49, and a buffer of 48 lacks room for the NUL. A
  // separate variable is passed because the call writes the needed size back.
  uint32_t shortLen = len - 1;
  EXPECT_TRUE(GetPackageFullName(*h, &shortLen, buf.data()).Is(kErrInsufficientBuffer));
  buf.resize(len);
  ASSERT_FALSE(GetPackageFullName(*h, &len, buf.data()));
  EXPECT_EQ(std::string(buf.c_str()), want);
}

TEST_F(ProcessModelTest, VersionBlockTravelsWithTheFile) {
  Program("C:\\Program Files\\Google\\Chrome\\chrome.exe");
  auto before = fs::file_size(HostPath("C:\\Program Files\\Google\\Chrome\\chrome.exe"));
  EXPECT_TRUE(GetFileVersionInfoSize("C:\\Program Files\\Google\\Chrome\\chrome.exe").error().Is(kErrNoVersionResource));
  VersionInfo info;
  info.translations = {{0x040c, 0x04b0}};
  info.strings = {{"040c04b0\\CompanyName", "Google LLC"}, {"040c04b0\\OriginalFilename", "chrome.exe"}};
  ASSERT_FALSE(WriteFileVersionInfo("C:\\Program Files\\Google\\Chrome\\chrome.exe", info));
  // One character longer than before, so the size check below also shows that the first block is
  // gone.
  info.strings[0].second = "Google LLC.";
  ASSERT_FALSE(WriteFileVersionInfo("C:\\Program Files\\Google\\Chrome\\chrome.exe", info));  // replaced, not stacked
  auto after = fs::file_size(HostPath("C:\\Program Files\\Google\\Chrome\\chrome.exe"));
  // The 12 bytes are the trailer after the block: four for its length and eight for the mark, as
  // trailer() builds it in the next test.
  EXPECT_EQ(after - before, EncodeVersionBlock(info).size() + 12);
  // A copy under another name keeps it.
  fs::create_directories(HostPath("C:\\Users\\lea\\Games"));
  fs::copy_file(HostPath("C:\\Program Files\\Google\\Chrome\\chrome.exe"), HostPath("C:\\Users\\lea\\Games\\jeu.exe"));
  auto size = GetFileVersionInfoSize("C:\\Users\\lea\\Games\\jeu.exe");
  ASSERT_TRUE(size);
  std::string block;
  ASSERT_FALSE(GetFileVersionInfo("C:\\Users\\lea\\Games\\jeu.exe", *size, &block));
  EXPECT_TRUE(GetFileVersionInfo("C:\\Users\\lea\\Games\\jeu.exe", *size - 1, &block));
  // Stored under 040c04b0 and asked for as 040C04B0: the lookup ignores case.
  EXPECT_EQ(*VerQueryValue(block, "\\StringFileInfo\\040C04B0\\OriginalFilename"), "chrome.exe");
  EXPECT_EQ(*VerQueryValue(block, "\\StringFileInfo\\040c04b0\\CompanyName"), "Google LLC.");
  // Each number is stored as 16 bits, low byte first, so 0x040c becomes 0c 04.
  EXPECT_EQ(*VerQueryValue(block, "\\VarFileInfo\\Translation"), std::string("\x0c\x04\xb0\x04", 4));
  EXPECT_TRUE(VerQueryValue(block, "\\StringFileInfo\\040904b0\\CompanyName").error().Is(kErrNoVersionResource));
  EXPECT_TRUE(VerQueryValue(block, "\\").error().Is(kErrNoVersionResource));
}

TEST(VersionBlock, BoundsChecked) {
  auto trailer = [](uint32_t len) {
    std::string t(4, '\0');
    // Low byte first: a length of 10 becomes 0a 00 00 00.
    for (int i = 0; i < 4; ++i) t[size_t(i)] = char((len >> (8 * i)) & 0xff);
    return t + "VLMVINFO";
  };
  EXPECT_EQ(VersionBlockLength(trailer(10), 100), 10u);
  // Of 100 bytes the trailer takes 12, which leaves 88 for the block.
  EXPECT_EQ(VersionBlockLength(trailer(89), 100), 0u);  // longer than what precedes it
  EXPECT_EQ(VersionBlockLength(trailer(88), 100), 88u);
  EXPECT_EQ(VersionBlockLength(trailer(3), 100), 0u);
  // The 2 MiB size given here leaves ample room, so only the cap can refuse this length.
  EXPECT_EQ(VersionBlockLength(trailer(1048577), 1 << 21), 0u);  // over 1 MiB
  EXPECT_EQ(VersionBlockLength(trailer(10).replace(4, 1, "X"), 100), 0u);
  EXPECT_EQ(VersionBlockLength("short", 100), 0u);
  // Counts that promise more than the bytes hold.
  EXPECT_FALSE(DecodeVersionBlock(std::string("VSVI\xff\xff", 6)));
  EXPECT_FALSE(VerQueryValue(std::string("VSVI\x00\x00\x05\x00\x10", 9), "\\StringFileInfo\\x\\y"));
  EXPECT_FALSE(VerQueryValue(std::string("VSVI\x02\x00\x01\x02", 8), "\\VarFileInfo\\Translation"));
  VersionInfo big;
  // A key of 300 characters cannot be encoded, and the empty result is how the encoder says so.
  big.strings = {{std::string(300, 'k'), "v"}};
  EXPECT_EQ(EncodeVersionBlock(big), "");
}

// An account with a real Linux user, logged on in a model session.
class SessionProcessTest : public testing::TempRoot {
 protected:
  static void SetUpTestSuite() {
    // The test's pid in the name keeps parallel runs from adding the same user.
    user_ = "vlm-pm-" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("useradd --no-create-home --shell /usr/sbin/nologin " + user_ + " 2>/dev/null").c_str()), 0);
    uid_ = ::getpwnam(user_.c_str())->pw_uid;
  }
  static void TearDownTestSuite() { (void)!std::system(("userdel " + user_ + " 2>/dev/null").c_str()); }
  void SetUp() override {
    TempRoot::SetUp();
    // The programs run under the new account, which must be able to pass through the root
    // directory to reach them.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(AddAccount("lea", uid_, false, "Léa"));
  }
  // Static because the user is made once for the suite, while each test gets a fixture object of
  // its own.
  static inline std::string user_;
  static inline uint32_t uid_ = 0;
};

// Both processes belong to one account with two sessions, so the uid alone cannot tell which
// session is right.
TEST_F(SessionProcessTest, SessionOfTheAccountKeptPerInstance) {
  auto first = ModelLogon("lea");
  auto second = ModelLogon("lea");
  ASSERT_TRUE(first && second);
  auto acct = AccountByName("lea");
  ASSERT_TRUE(acct);
  fs::create_directories(HostPath("C:\\Jeux"));
  fs::copy_file("/bin/sleep", HostPath("C:\\Jeux\\jeu.exe"));
  auto p1 = CreateProcessAsUser(*acct, "C:\\Jeux\\jeu.exe 30", UserEnvironment(*acct, *first), "");
  auto p2 = CreateProcessAsUser(*acct, "C:\\Jeux\\jeu.exe 30", UserEnvironment(*acct, *second), "");
  ASSERT_TRUE(p1 && p2);
  ASSERT_TRUE(CreateToolhelp32Snapshot());
  EXPECT_EQ(*ProcessIdToSessionId(uint32_t(p1->Pid())), *first);
  EXPECT_EQ(*ProcessIdToSessionId(uint32_t(p2->Pid())), *second);
  // Known instances are answered from memory: logging off in the model changes nothing for
  // processes already seen, as a Windows session id never changes for a running process.
  EXPECT_EQ(*ProcessIdToSessionId(uint32_t(p1->Pid())), *first);
  // The model keeps exactly the instances of the last snapshot: ended ones are forgotten.
  (void)p1->Terminate(1);
  (void)p1->Wait();
  // Taken only after the first process was ended and waited for; otherwise it could still be
  // listed.
  auto snap = CreateToolhelp32Snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(ModelProcessInstances(), snap->size());
  for (const auto& e : *snap) EXPECT_NE(e.pid, uint32_t(p1->Pid()));
  (void)p2->Terminate(1);
  (void)p2->Wait();
}

}  // namespace
}  // namespace velmora::platform
