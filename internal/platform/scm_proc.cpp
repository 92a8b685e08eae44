/*
 * Starts a program as a process detached from the caller, and tells later whether that same
 * process is still alive. SpawnDetached forks twice and talks to the new process over three pipes:
 * one brings back its pid, one holds it until the callback has returned, and one carries the error
 * of a failed exec. The start time read while the process waits does not change on exec, so a
 * caller can store it with the pid and hand both to Alive. All three pipes give a meaning to end
 * of file, so the order in which their ends are closed matters.
 */
#include "internal/platform/scm_proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace velmora::platform::scm::detail {

using common::Error;
using common::Result;

namespace {

// End of file before n bytes counts as failure. SpawnDetached builds on this: a pipe closed
// without data means "not allowed to go on" on one pipe and "exec succeeded" on another.
bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// A failed write is not reported; the reader notices it as a short read.
void writeFull(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

// Owns one descriptor, so that each early return closes the pipes. It must not be copied, or two
// objects would close the same number; reset may be called again without effect.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Only async-signal-safe calls from here on: the caller may have other threads.
[[noreturn]] void grandchild(const char* prog, char* const* argv, char* const* envp, int outFd, int errPipe,
                             int goPipe, int goWriter) {
  ::close(goWriter);  // else the wait below would never see the caller give up
  char go = 0;
  // End of file here means the caller gave up before sending 'g', and the program is never
  // executed.
  if (!readFull(goPipe, &go, 1) || go != 'g') ::_exit(126);
  // The signal mask and ignored signals survive execve, so without this the service could start
  // deaf to signals the caller had blocked or ignored. SIGKILL and SIGSTOP cannot be changed.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::signal(s, SIG_DFL);
  }
  int nullFd = ::open("/dev/null", O_RDWR);
  if (nullFd >= 0) ::dup2(nullFd, STDIN_FILENO);
  // When the output file could not be opened, output goes to /dev/null and the start goes on.
  if (outFd < 0) outFd = nullFd;
  if (outFd >= 0) {
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(outFd, STDERR_FILENO);
  }
  if (::chdir("/") != 0) {
    // The program does not rely on its working folder; carry on from where we are.
  }
  ::umask(022);
  // Nothing of the caller's leaks into the service; the error pipe is close-on-exec already.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(prog, argv, envp);
  // Reached only when execve failed; errno is kept before another call can change it.
  int e = errno;
  writeFull(errPipe, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

Result<Spawned> SpawnDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& extraEnv, const std::filesystem::path& outFile,
                              const std::function<Error(const Spawned&)>& beforeExec) {
  // Everything the children need is built before forking.
  std::vector<std::string> argStore;
  // By convention the first argument is the program itself.
  argStore.push_back(program.string());
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argStore, so it must be complete by now: a later
  // push_back could move them. The same holds for envStore below.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const auto& x : extraEnv) {
      // The '=' is kept in the compared prefix: "A=1" replaces "A=0" but leaves "AB=2". Each
      // extraEnv entry must contain one, since without it the prefix is empty and matches every
      // variable.
      auto name = x.substr(0, x.find('=') + 1);
      if (kv.substr(0, name.size()) == name) replaced = true;
    }
    if (!replaced) envStore.emplace_back(kv);
  }
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd out;
  out.fd = ::open(outFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  int pidPipe[2], errPipe[2];
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) return Error::New(std::string("pipe : ") + std::strerror(errno));
  Fd pidR{pidPipe[0]}, pidW{pidPipe[1]};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Error::New(std::string("pipe : ") + std::strerror(errno));
  Fd errR{errPipe[0]}, errW{errPipe[1]};
  int goPipe[2];
  if (::pipe2(goPipe, O_CLOEXEC) != 0) return Error::New(std::string("pipe : ") + std::strerror(errno));
  Fd goR{goPipe[0]}, goW{goPipe[1]};

  std::string prog = program.string();
  pid_t child = ::fork();
  if (child < 0) return Error::New(std::string("fork : ") + std::strerror(errno));
  if (child == 0) {
    ::setsid();
    // The second fork leaves the program in the new session without leading it, so it cannot gain
    // a controlling terminal by opening one. Its parent exits at once, so the caller never has to
    // reap it.
    pid_t gc = ::fork();
    if (gc == 0) grandchild(prog.c_str(), argv.data(), envp.data(), out.fd, errW.fd, goR.fd, goW.fd);
    // Sent even when the fork failed: the caller then reads -1 and reports it.
    int v = gc;
    writeFull(pidW.fd, &v, sizeof v);
    ::_exit(gc < 0 ? 1 : 0);
  }
  // The caller must drop its own copies of the write ends, or the reads below would never see end
  // of file and a successful exec would block here for ever.
  pidW.reset();
  errW.reset();
  goR.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int gc = -1;
  if (!readFull(pidR.fd, &gc, sizeof gc) || gc <= 0)
    return Error::New("démarrage du processus : fork impossible");
  // The process is still held at the go pipe, so its pid and start time can be recorded before any
  // of the program's code runs.
  Spawned sp{gc, ProcessStartTime(gc).value_or(0)};
  if (Error err = beforeExec(sp)) return err;  // closing the go pipe ends the process unexecuted
  char go = 'g';
  writeFull(goW.fd, &go, 1);
  goW.reset();
  // The error pipe closes on a successful exec; otherwise it carries the exec's errno.
  int execErr = 0;
  // A full int means exec failed and gives the reason; end of file means the program is running.
  if (readFull(errR.fd, &execErr, sizeof execErr)) return Error::New(prog + " : " + std::strerror(execErr));
  return sp;
}

std::optional<uint64_t> ProcessStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields restart after the last ')'.
  auto close = text.rfind(')');
  // Also the way out when the process does not exist, as the text is then empty.
  if (close == std::string::npos) return std::nullopt;
  // For "42 (my (x) svc) S 1 42" the rest begins at " S 1 42", while a split on blanks would have
  // counted the name as three fields.
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  rest >> state;
  // A zombie (Z) or dead (X) process still has an entry in /proc but runs nothing, so it counts as
  // gone.
  if (state.empty() || state == "Z" || state == "X" || state == "x") return std::nullopt;
  std::string field;
  // starttime is field 22; state was field 3.
  for (int i = 4; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  try {
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

// A pid recorded with start time 5000 and now used by a process started at 9000 is not alive. A
// start time of 0 means it was not known, and then a live process with that pid is enough.
bool Alive(int pid, uint64_t startTime) {
  auto st = ProcessStartTime(pid);
  return st && (startTime == 0 || *st == startTime);
}

}  // namespace velmora::platform::scm::detail
