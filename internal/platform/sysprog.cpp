#include "internal/platform/sysprog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/common/rfc3339.h"
#include "internal/platform/process.h"
#include "internal/platform/root.h"
#include "internal/platform/sysclock.h"

namespace velmora::platform {

namespace fs = std::filesystem;
using common::Error;
using common::Result;

namespace {

constexpr size_t kMaxOutput = 1u << 20;

Error errnoError(std::string_view what) { return Error::New(std::string(what) + " : " + std::strerror(errno)); }

enum class Kind { Netsh, Msiexec };

// Compares the bare name without regard to case, so "NETSH.EXE" matches but a name with a folder
// in front does not.
std::optional<Kind> kindOf(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (n == "netsh" || n == "netsh.exe") return Kind::Netsh;
  if (n == "msiexec" || n == "msiexec.exe") return Kind::Msiexec;
  return std::nullopt;
}

fs::path callsPath() { return ProgramsDir() / "calls"; }
fs::path wifiModePath() { return ProgramsDir() / "wifi.mode"; }
fs::path wifiOutPath() { return ProgramsDir() / "wifi.out"; }

// A file that is missing or cannot be opened reads as an empty string, which plan relies on for
// its default mode.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Error ensureDir() {
  std::error_code ec;
  fs::create_directories(ProgramsDir(), ec);
  if (ec) return Error::New("programmes du modèle : " + ec.message());
  return {};
}

// Everything the stand-in does is prepared before the fork: after it, the child (a copy of a
// threaded process) only makes plain system calls.
struct Plan {
  std::string record;  // the line appended to the calls file
  std::string calls;   // its path
  std::string output;
  int exitCode = 0;
  bool hang = false;
  // PR_SET_NAME keeps at most 15 bytes; "msiexec.exe" has 11 and fits.
  std::string comm;  // the process name shown in listings
};

// An unknown program fails here, before any fork, so it leaves no line in the calls file.
Result<Plan> plan(std::string_view name, const std::vector<std::string>& args) {
  auto kind = kindOf(name);
  if (!kind) return Error::New(std::string(name) + " : Le fichier spécifié est introuvable.");
  if (auto err = ensureDir()) return err;
  Plan p;
  // The time comes from the model's clock, so a changed system time shows in the records.
  // Arguments are joined by plain spaces: one that contains a space cannot be told from two.
  p.record = common::FormatRFC3339Milli(ModelWall().Now()) + " " + std::string(name);
  for (const auto& a : args) p.record += " " + a;
  p.record += "\n";
  p.calls = callsPath().string();
  p.comm = *kind == Kind::Netsh ? "netsh.exe" : "msiexec.exe";
  if (*kind == Kind::Netsh) {
    // With no mode file the text is empty, matches neither word and falls to the error with exit
    // code 1.
    const std::string mode = readAll(wifiModePath());
    if (mode.starts_with("set")) {
      p.output = readAll(wifiOutPath());
    } else if (mode.starts_with("hang")) {
      p.hang = true;
    } else {
      p.output = std::string(kWlanServiceOff);
      p.exitCode = 1;
    }
  }
  return p;
}

// Runs in the child and must never return, or the child would go on executing its parent's code.
// It leaves through _exit, which skips the exit handlers and stream buffers copied from the
// parent.
[[noreturn]] void standIn(const Plan& p, int outFd, bool detached) {
  // A new session also means a new process group, so signals sent to the caller's group do not
  // reach the child.
  if (detached) ::setsid();
  ::prctl(PR_SET_NAME, p.comm.c_str());
  if (outFd >= 0) {
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
  } else {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
  }
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  // Opened after descriptors 3 and up are closed, or it would be closed with them. O_APPEND with a
  // single write per record keeps lines from children running together from overwriting each
  // other.
  int fd = ::open(p.calls.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, p.record.data(), p.record.size());
    ::close(fd);
  }
  size_t off = 0;
  // A pipe may take only part of the text, so the rest is sent from where the last write stopped.
  while (off < p.output.size()) {
    ssize_t n = ::write(1, p.output.data() + off, p.output.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  while (p.hang) ::pause();
  ::_exit(p.exitCode);
}

}  // namespace

fs::path ProgramsDir() { return Root() / "programs"; }

Result<ProgramOutput> RunProgram(std::string_view name, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit, std::stop_token stop) {
  auto p = plan(name, args);
  if (!p) return p.error();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError(std::string(name));
  pid_t pid = ::fork();
  if (pid < 0) {
    Error err = errnoError(std::string(name));
    ::close(fds[0]);
    ::close(fds[1]);
    return err;
  }
  // The parent then closes its own copy of the write end; while that stayed open, read would never
  // report the end of the output.
  if (pid == 0) standIn(*p, fds[1], false);
  ::close(fds[1]);
  ProgramOutput out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left counts as time over.
    if (left.count() <= 0 || stop.stop_requested()) {
      out.timedOut = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    // Waits in slices of at most 200 ms so that a stop request is noticed soon: with 1000 ms left
    // it waits 200, with 150 left it waits 150.
    int r = ::poll(&pfd, 1, int(std::min<int64_t>(left.count(), 200)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer closed: the program ended
    // Past the cap the pipe is still drained, since a full pipe would block the child and turn a
    // long output into a timeout.
    if (out.output.size() < kMaxOutput) out.output.append(buf, std::min(size_t(n), kMaxOutput - out.output.size()));
  }
  ::close(fds[0]);
  ProcessHandle h(pid);
  // Comes before Wait, which would otherwise be waiting for a child that may never end.
  if (out.timedOut) (void)h.Terminate(1);
  auto code = h.Wait();
  // A program ended by the limit reports 1, whatever status Wait gives.
  if (code) out.exitCode = out.timedOut ? 1 : *code;
  return out;
}

Error StartDetachedProgram(std::string_view name, const std::vector<std::string>& args) {
  auto p = plan(name, args);
  if (!p) return p.error();
  pid_t pid = ::fork();
  if (pid < 0) return errnoError(std::string(name));
  if (pid == 0) standIn(*p, -1, true);
  ProcessHandle h(pid);  // not waited for: reaped in the background when it ends
  return {};
}

Error SetWifi(WifiMode mode, std::string_view output) {
  if (::geteuid() != 0) return Error::New("programmes du modèle : réservé aux administrateurs");
  if (auto err = ensureDir()) return err;
  const char* word = mode == WifiMode::Set ? "set" : mode == WifiMode::Hang ? "hang" : "off";
  {
    // The text goes first, and the stream is closed at the end of this block, so a netsh that
    // finds the mode "set" finds the new text already there.
    std::ofstream o(wifiOutPath(), std::ios::binary | std::ios::trunc);
    o.write(output.data(), std::streamsize(output.size()));
    if (!o) return Error::New("programmes du modèle : écriture impossible");
  }
  std::ofstream m(wifiModePath(), std::ios::trunc);
  m << word << "\n";
  if (!m) return Error::New("programmes du modèle : écriture impossible");
  return {};
}

Result<std::vector<std::string>> ProgramCalls() {
  std::vector<std::string> lines;
  std::ifstream in(callsPath());
  // No calls file means that nothing was started yet: an empty list, not an error.
  if (!in) return lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace velmora::platform
