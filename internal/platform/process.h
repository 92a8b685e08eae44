#pragma once
// Processes of the machine model: real Linux processes. A snapshot reads /proc; a process's
// image path is given as a Windows path when it lies under the model's root. Starting a
// process as a user (CreateProcessAsUser) really runs it under the account's uid and gid,
// with the environment block given, in a new session of its own, all other handles closed.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/result.h"
#include "internal/platform/accounts.h"

namespace velmora::platform {

struct ProcessInfo {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t uid = 0;
  uint32_t sessionId = 0;
  std::string image;  // full image path ("C:\..." under the root); empty when unreadable
  std::string name;   // last component of the image path (or the kernel's short name)
  common::SysTime started{};
};

common::Result<std::vector<ProcessInfo>> ProcessSnapshot();
common::Result<ProcessInfo> QueryProcess(uint32_t pid);
// Ends the process at once. A process that no longer exists is kErrProcessGone.
common::Error TerminateProcess(uint32_t pid, uint32_t exitCode);
extern const common::Error kErrProcessGone;

// A started process. The owner may wait for it; otherwise it is reaped in the background when
// the handle goes, as closing a process handle on Windows leaves the process running.
class ProcessHandle {
 public:
  explicit ProcessHandle(pid_t pid) : pid_(pid) {}
  ProcessHandle(ProcessHandle&& o) noexcept : pid_(o.pid_), ended_(o.ended_), exit_(o.exit_) { o.pid_ = -1; }
  ProcessHandle& operator=(ProcessHandle&&) = delete;
  ProcessHandle(const ProcessHandle&) = delete;
  ~ProcessHandle();

  pid_t Pid() const { return pid_; }
  // Waits for the end; the exit code, or 128 + signal number for a killed process.
  common::Result<int> Wait();
  // A wait with a zero timeout: true while the process runs.
  bool Running();
  // Ends the process at once; no error when it has already ended.
  common::Error Terminate(uint32_t exitCode);

 private:
  pid_t pid_;
  bool ended_ = false;  // reaped; exit_ holds its code
  int exit_ = 0;
};

// CommandLineToArgvW's splitting rules (quotes, backslashes before quotes).
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// The environment block of an account's logon in a session: HOME and the local application
// data under $ROOT/drive_c/Users/<name>, USERNAME, USERPROFILE, APPDATA and LOCALAPPDATA as
// Windows paths, VELMORA_ROOT and the session id (VELMORA_SESSION_ID), a plain PATH; TZ and
// LANG are carried over when set.
std::vector<std::string> UserEnvironment(const Account& account, uint32_t sessionId);

// CreateProcessAsUser: runs the command line (first word the program, a Windows or host
// path) as the account, with env (KEY=VALUE) and workDir as current folder. Only LocalSystem
// may start a process as another account; the caller's own account is allowed too.
common::Result<ProcessHandle> CreateProcessAsUser(const Account& account, std::string_view commandLine,
                                                  const std::vector<std::string>& env,
                                                  std::string_view workDir);

namespace detail {
// The fields of a /proc/PID/stat line after the command name (state, ppid, …), at most n; none
// when the line has no name. The name may hold spaces and parentheses: it ends at the last ")".
std::vector<std::string> StatFields(const std::string& stat, size_t n);
}  // namespace detail

}  // namespace velmora::platform
