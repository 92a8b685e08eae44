#pragma once
// The Windows session and account operations the service needs: the interactive sessions
// with their user, SID and lock state, starting a program in a user's session, locking and
// logging off a session, and the local user accounts for enrollment. No state of its own.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"
#include "internal/platform/process.h"

namespace velmora::sessions {

struct Info {
  uint32_t ID = 0;
  std::string User;
  std::string SID;
  bool Connected = false;  // the session is the active one
  bool Locked = false;     // only ever true for an active session
  bool Usable() const { return !SID.empty() && Connected && !Locked; }
};

struct Account {
  std::string SID;
  std::string Name;
  bool IsAdmin = false;
};

// The raw lock query, for diagnostics: the level word, the session-flags word and the byte
// count of the extended session information (zeros when fewer than 16 bytes came back), or
// the query's error.
struct RawLock {
  uint32_t Level = 0;
  uint32_t Flags = 0;
  uint32_t Size = 0;
  common::Error Err;
};

using Process = platform::ProcessHandle;

class Sessions {
 public:
  virtual ~Sessions() = default;
  // The interactive sessions with a user, in enumeration order.
  virtual common::Result<std::vector<Info>> List() = 0;
  // Starts program (a full path) with args (a command-line text, may be empty) in the
  // session, as its user, with the user's environment, in the program's own folder.
  virtual common::Result<Process> StartInSession(uint32_t session, std::string_view program,
                                                 std::string_view args) = 0;
  // Starts this same program with the argument `locksession` in the session.
  virtual common::Error Lock(uint32_t session) = 0;
  // Locks the session the calling process runs in.
  virtual common::Error LockWorkStation() = 0;
  virtual common::Error Logoff(uint32_t session) = 0;
  virtual RawLock RawLockFlags(uint32_t session) = 0;
  virtual std::vector<Account> LocalAccounts() = 0;
};

// The distinct non-empty SIDs of the sessions, in ascending byte order.
std::vector<std::string> LoggedSIDs(const std::vector<Info>& sessions);

// The command line of a start in session: the quoted path, then a blank and the arguments
// when there are any.
std::string CommandLine(std::string_view program, std::string_view args);

// The sessions of this machine.
std::shared_ptr<Sessions> New();

}  // namespace velmora::sessions
