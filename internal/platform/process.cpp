#include "internal/platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "internal/platform/root.h"
#include "internal/platform/wts.h"

namespace velmora::platform {

using common::Error;
using common::Result;

const Error kErrProcessGone = Error::New("Le paramètre est incorrect.");

namespace {

Error errnoError(std::string_view what, int e) {
  return Error::New(std::string(what) + " : " + std::strerror(e));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool parseU32(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  uint64_t v = std::stoull(std::string(s));
  if (v > 0xffffffffu) return false;
  out = uint32_t(v);
  return true;
}

int64_t bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      int64_t v = 0;
      in >> v;
      return v;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// What the snapshot needs to know about accounts and sessions, read once.
struct SessionMap {
  std::map<uint32_t, std::vector<uint32_t>> byUid;  // uid -> session ids of its account
};

SessionMap loadSessionMap() {
  SessionMap m;
  auto sessions = ModelSessions();
  if (!sessions) return m;
  for (const auto& s : *sessions) {
    auto a = AccountBySid(s.sid);
    if (a && a->uid) m.byUid[*a->uid].push_back(s.id);
  }
  return m;
}

uint32_t sessionOf(uint32_t pid, uint32_t uid, const SessionMap& m) {
  auto it = m.byUid.find(uid);
  if (uid == 0 || it == m.byUid.end()) return 0;
  std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::string key = std::string(kSessionEnv) + "=";
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    std::string_view var(env.data() + at, end - at);
    uint32_t id = 0;
    if (var.substr(0, key.size()) == key && parseU32(var.substr(key.size()), id))
      for (uint32_t s : it->second)
        if (s == id) return id;
    at = end + 1;
  }
  return it->second.front();
}

Result<ProcessInfo> readProcess(uint32_t pid, int64_t btime, const SessionMap& m) {
  std::string base = "/proc/" + std::to_string(pid);
  std::string stat = readFile(base + "/stat");
  size_t close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos) return kErrProcessGone;
  ProcessInfo p;
  p.pid = pid;
  size_t open = stat.find('(');
  p.name = open < close ? stat.substr(open + 1, close - open - 1) : "";
  // Fields after the name: state ppid ... starttime is the 20th of them.
  const std::vector<std::string> f = detail::StatFields(stat, 20);
  if (f.size() < 20) return kErrProcessGone;
  parseU32(f[1], p.ppid);
  uint64_t ticks = std::strtoull(f[19].c_str(), nullptr, 10);
  long hz = ::sysconf(_SC_CLK_TCK);
  p.started = common::SysTime(std::chrono::seconds(btime)) +
              std::chrono::duration_cast<common::SysTime::duration>(
                  std::chrono::duration<double>(double(ticks) / double(hz > 0 ? hz : 100)));
  std::string status = readFile(base + "/status");
  if (size_t u = status.find("\nUid:"); u != std::string::npos) {
    // Real, effective, saved, filesystem: the effective uid is the account it acts as.
    std::istringstream line(status.substr(u + 5, status.find('\n', u + 1) - u - 5));
    uint32_t real = 0, eff = 0;
    line >> real >> eff;
    p.uid = eff;
  }
  char buf[4096];
  ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof(buf) - 1);
  if (n > 0) {
    std::string exe(buf, size_t(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() &&
        exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      exe.resize(exe.size() - kDeleted.size());
    p.image = WindowsPath(exe);
    size_t slash = p.image.find_last_of("\\/");
    p.name = slash == std::string::npos ? p.image : p.image.substr(slash + 1);
  }
  p.sessionId = sessionOf(pid, p.uid, m);
  return p;
}

}  // namespace

Result<std::vector<ProcessInfo>> ProcessSnapshot() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return errnoError("CreateToolhelp32Snapshot", errno);
  int64_t btime = bootTime();
  SessionMap m = loadSessionMap();
  std::vector<ProcessInfo> out;
  while (dirent* e = ::readdir(dir.get())) {
    uint32_t pid = 0;
    if (!parseU32(e->d_name, pid)) continue;
    auto p = readProcess(pid, btime, m);
    if (p) out.push_back(std::move(*p));  // a process that ended meanwhile is skipped
  }
  return out;
}

Result<ProcessInfo> QueryProcess(uint32_t pid) {
  return readProcess(pid, bootTime(), loadSessionMap());
}

Error TerminateProcess(uint32_t pid, uint32_t) {
  if (pid == 0 || pid > uint32_t(std::numeric_limits<pid_t>::max())) return kErrProcessGone;
  if (::kill(pid_t(pid), SIGKILL) == 0) return {};
  if (errno == ESRCH) return kErrProcessGone;
  return errnoError("TerminateProcess", errno);
}

namespace {
int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
}  // namespace

ProcessHandle::~ProcessHandle() {
  if (pid_ <= 0 || ended_) return;
  pid_t pid = pid_;
  if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

Result<int> ProcessHandle::Wait() {
  if (pid_ <= 0) return Error::New("processus inconnu");
  if (ended_) return exit_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errnoError("WaitForSingleObject", errno);
  ended_ = true;
  exit_ = exitCode(status);
  return exit_;
}

bool ProcessHandle::Running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  ended_ = true;
  exit_ = r == pid_ ? exitCode(status) : 1;
  return false;
}

Error ProcessHandle::Terminate(uint32_t exitCode) {
  if (pid_ <= 0) return Error::New("processus inconnu");
  if (ended_ || !Running()) return {};
  return TerminateProcess(uint32_t(pid_), exitCode);
}

std::vector<std::string> SplitCommandLine(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      if (s[i] == '\\') {
        size_t n = 0;
        while (i < s.size() && s[i] == '\\') ++n, ++i;
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (s[i] == '"') {
        if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(s[i++]);
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

std::vector<std::string> UserEnvironment(const Account& a, uint32_t sessionId) {
  std::string profile = "C:\\Users\\" + a.name;
  std::vector<std::string> env = {
      "HOME=" + (Root() / "drive_c" / "Users" / a.name).string(),
      "USERNAME=" + a.name,
      "USERPROFILE=" + profile,
      "APPDATA=" + profile + "\\AppData\\Roaming",
      "LOCALAPPDATA=" + profile + "\\AppData\\Local",
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "VELMORA_ROOT=" + Root().string(),
      std::string(kSessionEnv) + "=" + std::to_string(sessionId),
  };
  for (const char* keep : {"TZ", "LANG"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  return env;
}

Result<ProcessHandle> CreateProcessAsUser(const Account& account, std::string_view commandLine,
                                          const std::vector<std::string>& env, std::string_view workDir) {
  if (!account.uid) return Error::New("compte sans uid");
  uid_t uid = *account.uid;
  if (::geteuid() != 0 && ::geteuid() != uid) return kErrPrivilegeNotHeld;
  auto argv = SplitCommandLine(commandLine);
  if (argv.empty()) return Error::New("ligne de commande vide");
  std::string program = HostPath(argv[0]).string();
  std::string cwd = workDir.empty() ? std::string() : HostPath(workDir).string();
  if (program.empty() || (!workDir.empty() && cwd.empty())) return Error::New("chemin invalide");
  // Everything the child needs is prepared here: after fork only async-signal-safe calls.
  gid_t gid = gid_t(uid);
  std::vector<gid_t> groups;
  {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
      gid = pw.pw_gid;
      int n = 64;
      groups.resize(size_t(n));
      if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
        groups.resize(size_t(n));
        ::getgrouplist(pw.pw_name, gid, groups.data(), &n);
      }
      groups.resize(size_t(n));
    }
  }
  if (groups.empty()) groups.push_back(gid);
  std::vector<char*> cargv, cenv;
  for (auto& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  for (auto& s : envCopy) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  bool asRoot = ::geteuid() == 0;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("CreateProcessAsUser", errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return errnoError("CreateProcessAsUser", e);
  }
  if (pid == 0) {
    auto fail = [&](int step) {
      int msg[2] = {step, errno};
      (void)!::write(fds[1], msg, sizeof(msg));
      ::_exit(127);
    };
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // No handle of the caller reaches the new process.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (asRoot) {
      if (::setgroups(groups.size(), groups.data()) != 0) fail(1);
      if (::setresgid(gid, gid, gid) != 0) fail(2);
      if (::setresuid(uid, uid, uid) != 0) fail(3);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(4);
    ::execve(program.c_str(), cargv.data(), cenv.data());
    fail(5);
  }
  ::close(fds[1]);
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(fds[0], msg, sizeof(msg));
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  ProcessHandle handle(pid);
  if (n == ssize_t(sizeof(msg))) {
    (void)handle.Wait();
    static const char* steps[] = {"", "setgroups", "setgid", "setuid", "dossier de travail", "exécution"};
    return errnoError(std::string("CreateProcessAsUser : ") + steps[msg[0] >= 1 && msg[0] <= 5 ? msg[0] : 0],
                      msg[1]);
  }
  return handle;
}

namespace detail {

std::vector<std::string> StatFields(const std::string& stat, size_t n) {
  std::vector<std::string> f;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return f;
  size_t at = close + 2;
  while (at < stat.size() && f.size() < n) {
    size_t sp = stat.find(' ', at);
    if (sp == std::string::npos) sp = stat.size();
    f.push_back(stat.substr(at, sp - at));
    at = sp + 1;
  }
  return f;
}

}  // namespace detail

}  // namespace velmora::platform
