#include "internal/platform/process_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/platform/accounts.h"
#include "internal/platform/root.h"
#include "internal/platform/wts.h"

namespace velmora::platform {

using common::Error;
using common::Result;

const Error kErrNoSuchProcess = Error::New("Le paramètre est incorrect.");
const Error kErrProcessAccess = Error::New("Accès refusé.");
const Error kErrNoPackage = Error::New("Le processus n'a pas d'identité de package.");
const Error kErrInsufficientBuffer = Error::New("La zone de données passée à un appel système est insuffisante.");

ProcHandle& ProcHandle::operator=(ProcHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    pid_ = o.pid_;
    o.fd_ = -1;
  }
  return *this;
}

ProcHandle::~ProcHandle() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochFileTime = 116444736000000000LL;

// Reads a small /proc file whole into buf; the length, or -1.
ssize_t readSmall(const char* path, char* buf, size_t cap) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ::read(fd, buf, cap);
  ::close(fd);
  return n;
}

// An exec maps a new program: the text segment's bounds and the stack's start move (and with
// address-space randomisation they move on every exec). Zero when not readable.
struct ExecId {
  uint64_t startCode = 0, endCode = 0, startStack = 0;
  friend bool operator==(const ExecId&, const ExecId&) = default;
};

struct Stat {
  uint32_t ppid = 0;
  uint64_t startTicks = 0;
  ExecId exec;
  std::string_view comm;
};

bool parseU64(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// /proc/PID/stat: "pid (comm) state ppid ... starttime ... startcode endcode startstack"
// (fields 4, 22, 26, 27 and 28).
bool readStat(uint32_t pid, char* buf, size_t cap, Stat& out) {
  char path[32];
  std::snprintf(path, sizeof(path), "/proc/%u/stat", pid);
  ssize_t n = readSmall(path, buf, cap);
  if (n <= 0) return false;
  std::string_view s(buf, size_t(n));
  size_t open = s.find('('), close = s.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  out.comm = s.substr(open + 1, close - open - 1);
  size_t at = close + 2;
  for (int field = 3; at < s.size(); ++field) {
    size_t sp = s.find(' ', at);
    if (sp == std::string_view::npos) sp = s.size();
    std::string_view f = s.substr(at, sp - at);
    uint64_t v = 0;
    if (field == 4) {
      if (!parseU64(f, v) || v > 0xffffffffu) return false;
      out.ppid = uint32_t(v);
    } else if (field == 22) {
      if (!parseU64(f, out.startTicks)) return false;
    } else if (field == 26) {
      (void)parseU64(f, out.exec.startCode);
    } else if (field == 27) {
      (void)parseU64(f, out.exec.endCode);
    } else if (field == 28) {
      (void)parseU64(f, out.exec.startStack);
      return true;
    }
    at = sp + 1;
  }
  return false;
}

// The image's host path, without the " (deleted)" mark of a replaced file.
ssize_t readExe(uint32_t pid, char* buf, size_t cap) {
  char path[32];
  std::snprintf(path, sizeof(path), "/proc/%u/exe", pid);
  ssize_t n = ::readlink(path, buf, cap);
  if (n <= 0 || size_t(n) >= cap) return -1;
  constexpr std::string_view kDeleted = " (deleted)";
  if (size_t(n) > kDeleted.size() && std::string_view(buf + n - kDeleted.size(), kDeleted.size()) == kDeleted)
    n -= ssize_t(kDeleted.size());
  return n;
}

int64_t bootFileTime() {
  // Read once: the kernel recomputes btime from the wall clock, which may be set later.
  static const int64_t v = [] {
    char buf[8192];
    ssize_t n = readSmall("/proc/stat", buf, sizeof(buf));
    std::string_view s(buf, n > 0 ? size_t(n) : 0);
    size_t at = s.find("\nbtime ");
    uint64_t btime = 0;
    if (at != std::string_view::npos) {
      size_t start = at + 7, end = s.find('\n', start);
      (void)parseU64(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), btime);
    }
    return kUnixEpochFileTime + int64_t(btime) * 10000000LL;
  }();
  return v;
}

int64_t ticksToFileTime(uint64_t ticks) {
  static const long hz = [] {
    long h = ::sysconf(_SC_CLK_TCK);
    return h > 0 ? h : 100;
  }();
  return bootFileTime() + int64_t(ticks) * (10000000LL / hz);
}

int64_t nowFileTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return bootFileTime() + int64_t(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

// What the model keeps about one process instance.
struct Instance {
  uint64_t startTicks = 0;
  ExecId exec;
  int64_t creation = 0;
  std::string exeFile;  // the snapshot's name, read once per program
  bool exeKnown = false;
  uint32_t ppid = 0;    // the creator, as Windows keeps it: never updated
  ino_t dirIno = 0;     // inode of /proc/PID when last read
  bool sessionKnown = false;
  uint32_t session = 0;
  uint64_t seen = 0;  // the snapshot that last saw it
};

struct Table {
  std::mutex mu;
  std::map<uint32_t, Instance> byPid;
  // The sessions' accounts, read at most once per snapshot and only for new instances.
  uint64_t snapshotGen = 0;
  uint64_t sessionsGen = ~uint64_t(0);
  std::map<uint32_t, std::vector<uint32_t>> sessionsOfUid;
};

Table& table() {
  static Table t;
  return t;
}

void loadSessions(Table& t) {
  if (t.sessionsGen == t.snapshotGen) return;
  t.sessionsOfUid.clear();
  if (auto sessions = ModelSessions()) {
    for (const auto& s : *sessions) {
      auto a = AccountBySid(s.sid);
      if (a && a->uid) t.sessionsOfUid[*a->uid].push_back(s.id);
    }
  }
  t.sessionsGen = t.snapshotGen;
}

// The session named in the process's environment when it belongs to its account, else the
// account's first session, else 0.
uint32_t sessionFromProc(uint32_t pid, const Table& t) {
  char path[32];
  std::snprintf(path, sizeof(path), "/proc/%u/status", pid);
  char buf[4096];
  ssize_t n = readSmall(path, buf, sizeof(buf));
  if (n <= 0) return 0;
  std::string_view s(buf, size_t(n));
  size_t u = s.find("\nUid:");
  if (u == std::string_view::npos) return 0;
  // Real, effective, saved, filesystem: the effective uid is the account it acts as.
  std::string_view line = s.substr(u + 5, s.find('\n', u + 1) - u - 5);
  uint64_t ids[2] = {0, 0};
  size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    while (at < line.size() && (line[at] == '\t' || line[at] == ' ')) ++at;
    size_t end = line.find_first_of("\t ", at);
    if (end == std::string_view::npos) end = line.size();
    if (!parseU64(line.substr(at, end - at), ids[i])) return 0;
    at = end;
  }
  uint32_t uid = uint32_t(ids[1]);
  auto it = t.sessionsOfUid.find(uid);
  if (uid == 0 || it == t.sessionsOfUid.end() || it->second.empty()) return 0;
  std::snprintf(path, sizeof(path), "/proc/%u/environ", pid);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "rb"), std::fclose);
  if (f) {
    std::string key = std::string(kSessionEnv) + "=";
    std::string var;
    int ch;
    size_t total = 0;
    // The environment of a process can be large; a bound keeps a hostile one cheap.
    while ((ch = std::fgetc(f.get())) != EOF && ++total <= (1u << 20)) {
      if (ch != 0) {
        if (var.size() < 64) var.push_back(char(ch));
        continue;
      }
      uint64_t id = 0;
      if (var.compare(0, key.size(), key) == 0 && parseU64(std::string_view(var).substr(key.size()), id))
        for (uint32_t s2 : it->second)
          if (s2 == id) return s2;
      var.clear();
    }
  }
  return it->second.front();
}

// Brings the instance up to what stat shows: a new process for another start time, a new
// program (a later creation time, its session asked again) after an exec. True on an exec.
bool follow(Instance& in, const Stat& st) {
  if (in.startTicks != st.startTicks || in.creation == 0) {
    in = Instance{st.startTicks, st.exec, ticksToFileTime(st.startTicks)};
    return false;
  }
  if (in.exec == st.exec) return false;
  in.exec = st.exec;
  in.creation = std::max(nowFileTime(), in.creation + 1);
  in.exeKnown = false;
  in.sessionKnown = false;
  return true;
}

std::string exeName(uint32_t pid, std::string_view comm) {
  char exe[4096];
  ssize_t n = readExe(pid, exe, sizeof(exe));
  if (n <= 0) return std::string(comm);
  std::string_view path(exe, size_t(n));
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool alive(const ProcHandle& h) {
  pollfd p{h.Fd(), POLLIN, 0};
  // A pidfd becomes readable when its process ends.
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

Result<std::vector<ToolhelpEntry>> CreateToolhelp32Snapshot() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return Error::New(std::string("CreateToolhelp32Snapshot : ") + std::strerror(errno));
  std::vector<ToolhelpEntry> out;
  char buf[1024];
  auto& t = table();
  std::lock_guard l(t.mu);
  uint64_t gen = ++t.snapshotGen;
  while (dirent* e = ::readdir(dir.get())) {
    uint64_t pid = 0;
    if (!parseU64(e->d_name, pid) || pid > 0x7fffffff) continue;
    // /proc/PID is one inode per process for as long as the process lives (its entries are
    // dropped when it is reaped, and a reused pid gets a new inode): the same inode number is
    // the same process, known already. Whatever it has exec'd since is seen by the creation
    // time, which reads the stat line through a handle.
    if (auto known = t.byPid.find(uint32_t(pid)); known != t.byPid.end() && e->d_ino != 0 &&
                                                  known->second.dirIno == e->d_ino && known->second.exeKnown) {
      known->second.seen = gen;
      out.push_back(ToolhelpEntry{uint32_t(pid), known->second.ppid, known->second.exeFile});
      continue;
    }
    Stat st;
    if (!readStat(uint32_t(pid), buf, sizeof(buf), st)) continue;  // ended meanwhile
    Instance& in = t.byPid[uint32_t(pid)];
    follow(in, st);
    if (in.ppid == 0) in.ppid = st.ppid;
    in.dirIno = e->d_ino;
    in.seen = gen;
    // The image's name is read once per program: only an exec changes it.
    if (!in.exeKnown) {
      in.exeFile = exeName(uint32_t(pid), st.comm);
      in.exeKnown = true;
    }
    out.push_back(ToolhelpEntry{uint32_t(pid), st.ppid, in.exeFile});
  }
  std::erase_if(t.byPid, [gen](const auto& kv) { return kv.second.seen != gen; });
  return out;
}

Result<uint32_t> ProcessIdToSessionId(uint32_t pid) {
  if (pid == 0 || pid > 0x7fffffff) return kErrNoSuchProcess;
  char buf[1024];
  Stat st;
  auto& t = table();
  std::unique_lock l(t.mu);
  auto it = t.byPid.find(pid);
  if (it != t.byPid.end() && it->second.sessionKnown) return it->second.session;
  l.unlock();
  if (!readStat(pid, buf, sizeof(buf), st)) return kErrNoSuchProcess;
  l.lock();
  loadSessions(t);
  uint32_t session = sessionFromProc(pid, t);
  it = t.byPid.find(pid);
  if (it != t.byPid.end() && it->second.startTicks == st.startTicks) {
    it->second.sessionKnown = true;
    it->second.session = session;
  }
  return session;
}

Result<ProcHandle> OpenProcess(uint32_t pid, ProcessAccess) {
  if (pid == 0 || pid == 4 || pid > 0x7fffffff) return kErrNoSuchProcess;
  // By system call: the C library's wrappers are not usable from C++ here.
  int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0u));
  if (fd < 0) return errno == EPERM ? kErrProcessAccess : kErrNoSuchProcess;
  return ProcHandle(fd, pid);
}

Result<int64_t> GetProcessCreationTime(const ProcHandle& h) {
  if (h.Fd() < 0) return kErrNoSuchProcess;
  char buf[1024];
  Stat st;
  if (!readStat(h.Pid(), buf, sizeof(buf), st)) return kErrNoSuchProcess;
  // Read while the handle's process was alive: what was read is its own, not a reused pid's.
  if (!alive(h)) return kErrNoSuchProcess;
  auto& t = table();
  std::lock_guard l(t.mu);
  auto [it, added] = t.byPid.try_emplace(h.Pid());
  Instance& in = it->second;
  if (added) in.seen = t.snapshotGen;
  follow(in, st);
  return in.creation;
}

Result<std::string> QueryFullProcessImageName(const ProcHandle& h, size_t maxChars) {
  if (h.Fd() < 0) return kErrNoSuchProcess;
  char exe[4096];
  ssize_t n = readExe(h.Pid(), exe, sizeof(exe));
  if (!alive(h)) return kErrNoSuchProcess;
  if (n <= 0) return kErrProcessAccess;
  std::string path = WindowsPath(std::string(exe, size_t(n)));
  if (path.size() >= maxChars) return kErrInsufficientBuffer;
  return path;
}

Error GetPackageFullName(const ProcHandle& h, uint32_t* length, char* buffer) {
  if (!length) return kErrNoSuchProcess;
  auto image = QueryFullProcessImageName(h, 32768);
  if (!image) return image.error();
  constexpr std::string_view kApps = "c:\\program files\\windowsapps\\";
  std::string lower = *image;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower.compare(0, kApps.size(), kApps) != 0) return kErrNoPackage;
  std::string_view rest = std::string_view(*image).substr(kApps.size());
  size_t end = rest.find('\\');
  if (end == 0 || end == std::string_view::npos) return kErrNoPackage;
  std::string_view name = rest.substr(0, end);
  uint32_t need = uint32_t(name.size() + 1);
  if (!buffer || *length < need) {
    *length = need;
    return kErrInsufficientBuffer;
  }
  std::memcpy(buffer, name.data(), name.size());
  buffer[name.size()] = '\0';
  *length = need;
  return {};
}

Error TerminateProcessHandle(const ProcHandle& h, uint32_t) {
  if (h.Fd() < 0) return kErrNoSuchProcess;
  if (::syscall(SYS_pidfd_send_signal, h.Fd(), SIGKILL, nullptr, 0u) == 0) return {};
  if (errno == ESRCH) return kErrNoSuchProcess;
  if (errno == EPERM) return kErrProcessAccess;
  return Error::New(std::string("TerminateProcess : ") + std::strerror(errno));
}

size_t ModelProcessInstances() {
  auto& t = table();
  std::lock_guard l(t.mu);
  return t.byPid.size();
}

}  // namespace velmora::platform
