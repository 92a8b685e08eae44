// Test helper: installs the crash log at argv[1], then dies of the fault named by argv[2].
#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/logfile/crashlog.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (auto err = velmora::logfile::InstallCrashLog(argv[1])) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 3;
  }
  std::string mode = argv[2];
  if (mode == "segv") {
    // A page with no access rights: a real fault that no sanitizer check intercepts first.
    void* p = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 4;
    *static_cast<volatile int*>(p) = 1;
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "fpe") {
    ::raise(SIGFPE);
  }
  return 0;
}
