/*
 * Runs EnsureDataDir against real files under a temporary root, with a fake clock that makes the
 * name of a moved-aside entry predictable. Each test puts something at the data directory's place,
 * runs the function, then looks at both the directory and the suspect path. Some tests replace the
 * rename step to make it fail or to change the disk at that moment. Giving entries to another user
 * needs the privilege to change owners.
 */
#include "internal/env/datadir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "internal/common/rfc3339.h"
#include "internal/env/paths.h"
#include "internal/platform/testroot.h"

namespace velmora::env {
namespace {

namespace fs = std::filesystem;
using common::Error;

// Stands for an owner that EnsureDataDir must not accept.
constexpr unsigned kNobody = 65534;

// t must be valid RFC 3339 text, since the parse result is dereferenced directly.
common::SysTime at(const char* t) {
  return *common::ParseRFC3339(t);
}

class DataDirTest : public platform::testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    // Only the parent is made, so each test decides what stands at the data directory's own place.
    fs::create_directories(DataDir().parent_path());
  }
  // Follows the clock's current reading: advancing the clock between the run and this call would
  // give another name.
  fs::path suspectPath() const {
    fs::path p = DataDir();
    p += ".suspect-" + SuspectSuffix(clock_.Now());
    return p;
  }
  // The data directory is as it must be after a successful run.
  void expectProtected() const {
    // lstat doesn't follow links, so a link to a well-protected directory would fail the next
    // check.
    struct stat st;
    ASSERT_EQ(::lstat(DataDir().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  common::FakeWallClock clock_{at("2026-12-15T05:06:07Z")};
};

TEST_F(DataDirTest, MissingDirectoryIsCreatedProtected) {
  ASSERT_TRUE(EnsureDataDir(clock_).ok());
  expectProtected();
  EXPECT_FALSE(fs::exists(suspectPath()));
}

// The mode plays no part in deciding that a directory is suspect: 0777 under a trusted owner is
// narrowed to 0700 in place, and the file inside shows that the directory wasn't made anew.
TEST_F(DataDirTest, GenuineDirectoryIsKeptAndProtected) {
  fs::create_directory(DataDir());
  ::chmod(DataDir().c_str(), 0777);
  write(DataFile("agent.db"), "rows");
  ASSERT_TRUE(EnsureDataDir(clock_).ok());
  expectProtected();
  EXPECT_EQ(read(DataFile("agent.db")), "rows");
  EXPECT_FALSE(fs::exists(suspectPath()));
}

TEST_F(DataDirTest, SuspectEntriesAreMovedAsideUntouched) {
  struct Case {
    const char* name;
    // The callbacks return void because ASSERT macros use a bare return; a failed one leaves only
    // the callback, not the test.
    std::function<void(const fs::path& dir, const fs::path& elsewhere)> make;
    // What must be found, unchanged, under the suspect name.
    std::function<void(const fs::path& aside, const fs::path& elsewhere)> check;
  };
  const std::vector<Case> cases = {
      {"directory of an ordinary user",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directory(dir);
         write(dir / "agent.db", "planted");
         ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
       },
       [](const fs::path& aside, const fs::path&) {
         struct stat st;
         ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, kNobody);
         EXPECT_EQ(read(aside / "agent.db"), "planted");
       }},
      {"plain file", [](const fs::path& dir, const fs::path&) { write(dir, "not a folder"); },
       [](const fs::path& aside, const fs::path&) { EXPECT_EQ(read(aside), "not a folder"); }},
      {"symbolic link to a system folder",
       [](const fs::path& dir, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0755);
         write(elsewhere / "keep", "x");
         fs::create_directory_symlink(elsewhere, dir);
       },
       [](const fs::path& aside, const fs::path& elsewhere) {
         EXPECT_TRUE(fs::is_symlink(aside));
         EXPECT_EQ(fs::read_symlink(aside), elsewhere);
         // The link's target was neither protected nor emptied.
         struct stat st;
         ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
         // Had the link been followed, the protection step would have left 0700 here.
         EXPECT_EQ(st.st_mode & 07777, 0755u);
         EXPECT_EQ(read(elsewhere / "keep"), "x");
       }},
      {"dangling symbolic link",
       [](const fs::path& dir, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "none", dir); },
       [](const fs::path& aside, const fs::path&) { EXPECT_TRUE(fs::is_symlink(aside)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(DataDir());
    // The clock still stands at the previous case's time, so this removes that case's moved entry.
    // It has to come before the clock advances.
    fs::remove_all(suspectPath());
    const fs::path elsewhere = root_ / "elsewhere";
    fs::remove_all(elsewhere);
    c.make(DataDir(), elsewhere);
    clock_.Advance(std::chrono::seconds(1));

    Error err = EnsureDataDir(clock_);
    ASSERT_TRUE(err.ok()) << err.Text();
    expectProtected();
    // Nothing planted in the suspect entry may reach the fresh directory.
    EXPECT_TRUE(fs::is_empty(DataDir()));
    c.check(suspectPath(), elsewhere);
  }
}

TEST_F(DataDirTest, FailedMoveAsideStopsWithTheCause) {
  fs::create_directory(DataDir());
  ASSERT_EQ(::chown(DataDir().c_str(), kNobody, kNobody), 0);
  const Error cause = Error::New("fichier en cours d'utilisation");
  fs::path triedTo;
  // This replacement records the target and moves nothing, so the function must stop before it
  // creates or protects anything.
  Error err = EnsureDataDir(clock_, [&](const fs::path&, const fs::path& to) {
    triedTo = to;
    return cause;
  });
  EXPECT_EQ(err.Text(),
            "dossier de données douteux et impossible à écarter : fichier en cours d'utilisation");
  // The cause must stay recognisable inside the wrapped error, not just appear in its text.
  EXPECT_TRUE(err.Is(cause));
  EXPECT_EQ(triedTo, suspectPath());
  // Nothing was changed on the suspect directory.
  struct stat st;
  ASSERT_EQ(::lstat(DataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
}

// Sets or clears the immutable attribute; false when the file system does not support it.
bool setImmutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Starts from the flags just read, so the directory's other attributes are kept.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(DataDirTest, ImmutableParentRefusesTheMove) {
  write(DataDir(), "not a folder");
  const fs::path parent = DataDir().parent_path();
  if (!setImmutable(parent, true)) GTEST_SKIP() << "immutable attribute unsupported here";
  Error err = EnsureDataDir(clock_);
  // Cleared before the checks: entries of an immutable directory can't be removed, even by root,
  // so the temporary tree couldn't be deleted.
  setImmutable(parent, false);
  EXPECT_EQ(err.Text(),
            "dossier de données douteux et impossible à écarter : renommage C:\\ProgramData\\Velmora : "
            "Operation not permitted");
  EXPECT_EQ(read(DataDir()), "not a folder");
}

// The clock isn't advanced, so both suspects get the same name, and the move has to fail rather
// than replace.
TEST_F(DataDirTest, EarlierSuspectIsNeverReplaced) {
  // Two suspects in the same second: the second move must not overwrite the first.
  write(suspectPath(), "first suspect");
  write(DataDir(), "second suspect");
  Error err = EnsureDataDir(clock_);
  EXPECT_TRUE(err.Text().starts_with("dossier de données douteux et impossible à écarter : ")) << err.Text();
  EXPECT_EQ(read(suspectPath()), "first suspect");
  EXPECT_EQ(read(DataDir()), "second suspect");
}

TEST_F(DataDirTest, OwnerIsCheckedAgainAfterCreation) {
  // The suspect directory is moved, but an untrusted one appears in its place before the
  // new one is made: the run must not accept it.
  fs::create_directory(DataDir());
  ASSERT_EQ(::chown(DataDir().c_str(), kNobody, kNobody), 0);
  // The move really succeeds, then a directory of the wrong owner takes the freed place. The
  // function's mkdir then meets EEXIST, which it tolerates, so only the owner check on the opened
  // directory can refuse it.
  Error err = EnsureDataDir(clock_, [](const fs::path& from, const fs::path& to) {
    fs::rename(from, to);
    fs::create_directory(from);
    EXPECT_EQ(::chown(from.c_str(), kNobody, kNobody), 0);
    return Error();
  });
  EXPECT_TRUE(err.Is(kErrDataDirOwner));
  EXPECT_EQ(err.Text(), "le dossier de données n'appartient ni à SYSTEM ni aux administrateurs");
}

TEST(SuspectSuffix, IsLocalTimeDigits) {
  auto t = at("2026-03-04T05:06:07.890Z");
  std::string s = SuspectSuffix(t);
  ASSERT_TRUE(std::regex_match(s, std::regex("[0-9]{8}-[0-9]{6}"))) << s;
  std::string local = common::FormatRFC3339MilliLocal(t);
  // The digits are known in advance only where local time equals UTC; elsewhere the pattern check
  // has to do. The .890 is cut off, not rounded up to 08.
  if (local.ends_with("Z") || local.ends_with("+00:00")) {
    EXPECT_EQ(s, "20260304-050607");
  }
}

}  // namespace
}  // namespace velmora::env
