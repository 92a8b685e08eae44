#pragma once
// The process calls of the process watcher, one for each Windows call it makes, over the real
// Linux processes of the machine.
//
// Windows has no exec: a program replacing itself keeps its pid and its start time on Linux,
// but here it becomes a new process instance with a creation time of its own. Otherwise a
// launcher that execs a blocked game would keep the harmless identity it was first seen with.
// The model notices an exec by the program's text and stack addresses changing under the same
// (pid, start time), read from the same /proc/PID/stat line as the rest.
//
// What cannot change during an instance's life (its session, its first image) is kept per
// instance in memory, so a scan of known processes costs a few small /proc reads and no
// environment read or registry/session database access. Instances missing from a snapshot are
// forgotten.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/result.h"

namespace velmora::platform {

// One entry of CreateToolhelp32Snapshot (PROCESSENTRY32W): the executable's file name is
// taken from the image (the kernel's short name is cut at 15 bytes), the short name only when
// the image cannot be read (kernel threads).
struct ToolhelpEntry {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  std::string exeFile;
};

// ERROR_INVALID_PARAMETER: no process with that id (any more).
extern const common::Error kErrNoSuchProcess;
// ERROR_ACCESS_DENIED.
extern const common::Error kErrProcessAccess;
// APPMODEL_ERROR_NO_PACKAGE: a classic program.
extern const common::Error kErrNoPackage;
// ERROR_INSUFFICIENT_BUFFER: the length needed has been written back.
extern const common::Error kErrInsufficientBuffer;

common::Result<std::vector<ToolhelpEntry>> CreateToolhelp32Snapshot();

// The session of the process's account, as the model's sessions give it (see wts.h).
common::Result<uint32_t> ProcessIdToSessionId(uint32_t pid);

// A process handle: bound to one process (a pidfd), closed when it goes. After the process has
// ended, every call on it fails; a reused pid never reaches it.
class ProcHandle {
 public:
  ProcHandle() = default;
  ProcHandle(int fd, uint32_t pid) : fd_(fd), pid_(pid) {}
  ProcHandle(ProcHandle&& o) noexcept : fd_(o.fd_), pid_(o.pid_) { o.fd_ = -1; }
  ProcHandle& operator=(ProcHandle&& o) noexcept;
  ProcHandle(const ProcHandle&) = delete;
  ProcHandle& operator=(const ProcHandle&) = delete;
  ~ProcHandle();

  int Fd() const { return fd_; }
  uint32_t Pid() const { return pid_; }

 private:
  int fd_ = -1;
  uint32_t pid_ = 0;
};

enum class ProcessAccess { QueryLimited, Terminate };

// OpenProcess. Pids 0 and 4 (idle, System) are refused as on Windows.
common::Result<ProcHandle> OpenProcess(uint32_t pid, ProcessAccess access);

// GetProcessTimes' creation time: 100-ns intervals since 1601-01-01. Taken from the start time
// counted from boot and the boot time read once, so setting the clock re-keys nothing; the
// same for the instance's whole life, a later one after an exec.
common::Result<int64_t> GetProcessCreationTime(const ProcHandle& h);

// QueryFullProcessImageNameW: the image as a Windows path ("C:\..." under the machine's
// root; a path outside it as it stands). For a script, the image is its interpreter. Longer
// than maxChars: kErrInsufficientBuffer.
common::Result<std::string> QueryFullProcessImageName(const ProcHandle& h, size_t maxChars = 1024);

// GetPackageFullName: the folder after "C:\Program Files\WindowsApps\" in the image path.
// *length is the buffer's size in characters on entry and the size needed (with the final
// NUL) on return; a null or short buffer gives kErrInsufficientBuffer. A classic program gives
// kErrNoPackage.
common::Error GetPackageFullName(const ProcHandle& h, uint32_t* length, char* buffer);

// TerminateProcess on the handle (SIGKILL to that process only).
common::Error TerminateProcessHandle(const ProcHandle& h, uint32_t exitCode);

// For tests: how many process instances the model keeps in memory.
size_t ModelProcessInstances();

}  // namespace velmora::platform
