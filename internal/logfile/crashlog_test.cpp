#include "internal/logfile/crashlog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::logfile {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the helper with the given fault; returns its wait status. The helper's own standard
// error goes to a file so the report on stderr can be checked too.
int runHelper(const fs::path& log, const fs::path& errFile, const char* mode) {
  pid_t pid = ::fork();
  if (pid == 0) {
    FILE* f = std::freopen(errFile.c_str(), "w", stderr);
    if (f == nullptr) ::_exit(126);
    // Let our handler, not the sanitizer's, see the fault.
    ::setenv("ASAN_OPTIONS", "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0",
             1);
    ::execl(VELMORA_CRASH_HELPER, VELMORA_CRASH_HELPER, log.c_str(), mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(CrashLog, FatalSignalsAreReportedToBothDestinationsAndStillKill) {
  std::string tmpl = (fs::temp_directory_path() / "crashlog-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  fs::path log = dir / "crash.log";
  fs::path err = dir / "stderr.txt";
  struct Case {
    const char* mode;
    int sig;
    const char* name;
  };
  for (const Case& c :
       {Case{"segv", SIGSEGV, "SIGSEGV"}, Case{"abort", SIGABRT, "SIGABRT"}, Case{"fpe", SIGFPE, "SIGFPE"}}) {
    SCOPED_TRACE(c.mode);
    int status = runHelper(log, err, c.mode);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    std::string marker = std::string("erreur fatale : signal ") + c.name;
    EXPECT_NE(readFile(log).find(marker), std::string::npos) << readFile(log);
    EXPECT_NE(readFile(err).find(marker), std::string::npos) << readFile(err);
    EXPECT_NE(readFile(log).find("pile :\n"), std::string::npos);
  }
  // Reports accumulate: the file is opened for appending.
  std::string all = readFile(log);
  EXPECT_LT(all.find("SIGSEGV"), all.find("SIGABRT"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::logfile
