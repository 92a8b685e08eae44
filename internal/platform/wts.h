#pragma once
// Interactive sessions of the machine model, behind calls shaped like the Windows Terminal
// Services ones the agent uses. Session 0 is the services' session (no user, shown as
// disconnected) and 65536 a listener, as on Windows; the user sessions are a table of the
// model made by ModelLogon. A process belongs to the session named by VELMORA_SESSION_ID in
// its environment (set when it is started in a session), else to the first session of its
// account, else to session 0.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/json.h"
#include "internal/common/result.h"
#include "internal/platform/accounts.h"

namespace velmora::platform {

// WTS_CONNECTSTATE_CLASS.
enum class ConnectState : uint32_t {
  Active = 0,
  Connected = 1,
  ConnectQuery = 2,
  Shadow = 3,
  Disconnected = 4,
  Idle = 5,
  Listen = 6,
  Reset = 7,
  Down = 8,
  Init = 9,
};

inline constexpr uint32_t kListenerSessionId = 65536;
inline constexpr std::string_view kSessionEnv = "VELMORA_SESSION_ID";

struct WtsSessionEntry {
  uint32_t id = 0;
  ConnectState state = ConnectState::Disconnected;
  std::string winStation;  // "Services", "Console", "RDP-Tcp"
};

// A session with no user behind it (session 0): ERROR_NO_TOKEN.
extern const common::Error kErrNoToken;
// An unknown session id.
extern const common::Error kErrSessionNotFound;
// A call reserved to LocalSystem made by another account.
extern const common::Error kErrPrivilegeNotHeld;

// WTSEnumerateSessions: session 0, the user sessions in id order, then the listener.
common::Result<std::vector<WtsSessionEntry>> WtsEnumerateSessions();
// WTSQueryUserToken: the account logged on in the session. LocalSystem only.
common::Result<Account> WtsQueryUserToken(uint32_t sessionId);
// WTSQuerySessionInformation, class WTSUserName ("" for session 0).
common::Result<std::string> WtsQueryUserName(uint32_t sessionId);
// WTSQuerySessionInformation, class WTSSessionInfoEx: the WTSINFOEXW record, level 1, as
// Windows lays it out (level word at byte 0, session id at 8, connect state at 12, session
// flags at 16: 0 locked, 1 unlocked, 0xFFFFFFFF unknown).
common::Result<std::string> WtsQuerySessionInfoEx(uint32_t sessionId);
// WTSLogoffSession: ends the session and the processes running in it.
common::Error WtsLogoffSession(uint32_t sessionId);
// WTSDisconnectSession: the session stays, disconnected and locked.
common::Error WtsDisconnectSession(uint32_t sessionId);

// The session the calling process runs in (0 for LocalSystem and unknown accounts).
common::Result<uint32_t> CurrentSessionId();
// LockWorkStation: locks the calling process's session; fails in session 0.
common::Error LockWorkStation();

// The model's side, for velmora-machine and tests.
struct ModelSession {
  uint32_t id = 0;
  std::string sid;
  ConnectState state = ConnectState::Active;
  bool locked = false;
};
common::Result<std::vector<ModelSession>> ModelSessions();
// Opens a new active, unlocked session for an enabled account with a uid, making its
// profile folders (drive_c/Users/<name>) when missing. Returns the session id.
common::Result<uint32_t> ModelLogon(std::string_view accountName);
// Locking: LocalSystem, or a process of the session's own account. Unlocking: LocalSystem only,
// as only the logon screen unlocks a session (`velmora-machine session unlock`).
common::Error ModelSetLocked(uint32_t sessionId, bool locked);
// Active, connected or disconnected; LocalSystem only.
common::Error ModelSetState(uint32_t sessionId, ConnectState state);

namespace detail {
// The session named in this process's environment (the model's stand-in for the session a
// process was started in), when it names one.
std::optional<uint32_t> EnvSession();
// The same as broker call arguments: {"env_session": N}, or {} when none is named.
common::Json EnvArgs();
// The session a process of the account runs in: the one its environment names when it is the
// account's, else the account's first, else 0.
common::Result<uint32_t> SessionOf(const Account& account, std::optional<uint32_t> named);
}  // namespace detail

}  // namespace velmora::platform
