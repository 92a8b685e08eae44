#include "internal/logfile/crashlog.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace velmora::logfile {
namespace {

// Everything below the handler runs inside a signal handler: only async-signal-safe calls
// (write, clock_gettime, backtrace after its warm-up, raise), no allocation, no locks.
std::atomic<int> gCrashFd{-1};
std::atomic<bool> gReporting{false};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Room for the handler when the fault is a stack overflow.
alignas(16) char gAltStack[64 * 1024];

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
  }
  return "?";
}

// A small fixed buffer that formats without allocating.
struct Buf {
  char data[256];
  size_t n = 0;
  void put(const char* s) {
    while (*s && n < sizeof data) data[n++] = *s++;
  }
  void num(unsigned long long v, int width = 1, int base = 10) {
    char tmp[32];
    int i = 0;
    do {
      tmp[i++] = "0123456789abcdef"[v % unsigned(base)];
      v /= unsigned(base);
    } while (v && i < 32);
    while (i < width && i < 32) tmp[i++] = '0';
    while (i > 0 && n < sizeof data) data[n++] = tmp[--i];
  }
};

// UTC calendar fields from a day count since 1970-01-01 (H. Hinnant's civil_from_days).
void civil(long long days, long long& y, unsigned& m, unsigned& d) {
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = unsigned(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = (long long)yoe + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

void report(int fd, int sig, const siginfo_t* info, void* const* frames, int depth) {
  Buf b;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long secs = ts.tv_sec;
  long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  long long rem = secs - days * 86400;
  long long y;
  unsigned mo, d;
  civil(days, y, mo, d);
  b.put("\n");
  b.num((unsigned long long)y, 4);
  b.put("-");
  b.num(mo, 2);
  b.put("-");
  b.num(d, 2);
  b.put("T");
  b.num((unsigned long long)(rem / 3600), 2);
  b.put(":");
  b.num((unsigned long long)(rem / 60 % 60), 2);
  b.put(":");
  b.num((unsigned long long)(rem % 60), 2);
  b.put("Z erreur fatale : signal ");
  b.put(signalName(sig));
  b.put(" processus=");
  b.num((unsigned long long)::getpid());
  if (info != nullptr && sig != SIGABRT) {
    b.put(" adresse=0x");
    b.num((unsigned long long)(uintptr_t)info->si_addr, 1, 16);
  }
  b.put("\npile :\n");
  writeAll(fd, b.data, b.n);
  ::backtrace_symbols_fd(frames, depth, fd);
}

void onFatal(int sig, siginfo_t* info, void*) {
  // A second fault while reporting (or a fault in another thread) skips straight to dying.
  if (!gReporting.exchange(true)) {
    void* frames[64];
    int depth = ::backtrace(frames, 64);
    report(STDERR_FILENO, sig, info, frames, depth);
    int fd = gCrashFd.load();
    if (fd >= 0) report(fd, sig, info, frames, depth);
  }
  // SA_RESETHAND restored the default action; the signal stays blocked until we return, so
  // the process dies of it right after.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installHandlers() {
  // backtrace() loads its unwinder on first use, which is not safe inside a handler: warm it up.
  void* warm[2];
  (void)::backtrace(warm, 2);
  stack_t ss{};
  ss.ss_sp = gAltStack;
  ss.ss_size = sizeof gAltStack;
  (void)::sigaltstack(&ss, nullptr);
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = onFatal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

common::Error InstallCrashLog(const std::filesystem::path& path) {
  installHandlers();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  int old = gCrashFd.exchange(fd);
  if (old >= 0) ::close(old);
  if (fd < 0) return common::Error::New("journal de plantage : " + std::string(std::strerror(errno)));
  return {};
}

}  // namespace velmora::logfile
