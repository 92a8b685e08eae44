#pragma once
// The machine model's service control manager: a table of services ($ROOT/model/services.db,
// shared by every process of the machine) whose programs really run, detached, when started.
// A running service listens on its control socket ($ROOT/run/svc/<name>.sock) for the controls
// (stop, shutdown, interrogate, session change, power event) and writes the states it reports
// back into the table. Codes and values are those of Windows. Only LocalSystem (root) may
// create, change, start, control or delete services, as the default service DACL allows only
// administrators and SYSTEM.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"

namespace velmora::platform::scm {

enum class State : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
enum class StartType : uint32_t { Auto = 2, Demand = 3, Disabled = 4 };

// Control codes.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPowerEvent = 13;
inline constexpr uint32_t kControlSessionChange = 14;
// Accepted-control bits, reported by the service with its state.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptPowerEvent = 0x40;
inline constexpr uint32_t kAcceptSessionChange = 0x80;
// Exit code recorded for a service whose process ended without reporting it had stopped
// (ERROR_PROCESS_ABORTED).
inline constexpr uint32_t kExitProcessAborted = 1067;

// The Windows error cases callers rely on, as fixed errors.
extern const common::Error kErrServiceDoesNotExist;      // ERROR_SERVICE_DOES_NOT_EXIST
extern const common::Error kErrServiceExists;            // ERROR_SERVICE_EXISTS
extern const common::Error kErrServiceAlreadyRunning;    // ERROR_SERVICE_ALREADY_RUNNING
extern const common::Error kErrServiceNotActive;         // ERROR_SERVICE_NOT_ACTIVE
extern const common::Error kErrServiceMarkedForDelete;   // ERROR_SERVICE_MARKED_FOR_DELETE
extern const common::Error kErrServiceDisabled;          // ERROR_SERVICE_DISABLED
extern const common::Error kErrServiceCannotAcceptCtrl;  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL
extern const common::Error kErrInvalidServiceControl;    // ERROR_INVALID_SERVICE_CONTROL
extern const common::Error kErrServiceRequestTimeout;    // ERROR_SERVICE_REQUEST_TIMEOUT
extern const common::Error kErrInvalidServiceName;       // ERROR_INVALID_NAME
extern const common::Error kErrNotStartedByManager;      // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT

struct FailureAction {
  enum class Type : uint32_t { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };
  Type type = Type::None;
  uint32_t delayMs = 0;
};

struct Recovery {
  uint32_t resetPeriodSec = 0;
  std::vector<FailureAction> actions;
  bool onNonCrashFailures = false;  // actions also apply to a stop with a non-zero exit code
};

struct Config {
  std::string name;
  std::string program;  // a Windows path (mapped under the root) or a host path
  std::vector<std::string> args;
  StartType startType = StartType::Demand;
  std::string description;
  std::string securityDescriptor;  // SDDL text, kept as given
  Recovery recovery;
};

struct Status {
  State state = State::Stopped;
  uint32_t accepted = 0;
  uint32_t exitCode = 0;
  int pid = 0;  // 0 when not running
};

struct Entry {
  std::string name;
  std::string program;
  Status status;
};

// Service names: 1 to 64 characters among letters, digits, '-', '_' and '.', not starting
// with '.'; they name the control socket. Names compare without regard to case, as on Windows.
bool ValidServiceName(std::string_view name);

// Managing side.
common::Error Create(std::string_view name, std::string_view program, const std::vector<std::string>& args);
common::Error SetStartType(std::string_view name, StartType type);
common::Error SetDescription(std::string_view name, std::string_view text);
common::Error SetRecovery(std::string_view name, const Recovery& recovery);
common::Error SetSecurityDescriptor(std::string_view name, std::string_view sddl);
common::Result<Config> QueryConfig(std::string_view name);
// Starts the program detached (new session, not a child of the caller) and returns once the
// service has connected to the manager, with its state start pending or later.
common::Error Start(std::string_view name);
// Sends a control; session is the session id carried by a session change. Returns the status
// as it stands after the service has taken the control.
common::Result<Status> Control(std::string_view name, uint32_t control, uint32_t eventType = 0,
                               std::optional<uint32_t> session = std::nullopt);
// Sends stop and waits until the service has stopped and its process has ended.
common::Error Stop(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// A service recorded as running whose process has died is stopped.
common::Result<Status> Query(std::string_view name);
// Waits until the service reaches the state (true) or the timeout passes (false).
common::Result<bool> WaitForState(std::string_view name, State state, std::chrono::milliseconds timeout);
// Deletes a stopped service at once; a running one is marked and goes when it stops.
common::Error Delete(std::string_view name);
common::Result<std::vector<Entry>> List();

// Service side.
inline constexpr std::string_view kServiceNameEnv = "VELMORA_SERVICE_NAME";
inline constexpr std::string_view kServiceSocketEnv = "VELMORA_SERVICE_SOCKET";

// The service name when the manager started this process as a service. The manager's
// variables are taken out of the environment on first use, so that nothing this process starts
// inherits them.
std::optional<std::string> StartedAsService();

// The control socket of a service.
std::filesystem::path ControlSocketPath(std::string_view name);

// One control as the service's handler receives it: the data record of a session change is
// laid out as Windows does (a 32-bit size, then the 32-bit session id, little-endian).
struct ControlEvent {
  uint32_t control = 0;
  uint32_t eventType = 0;
  std::string eventData;
};

// The connection of a running service to the manager (RegisterServiceCtrlHandlerEx): listens
// on the control socket and calls the handler for each control, one at a time, on its own
// thread. Only LocalSystem and the service's own account may send controls.
class Registration {
 public:
  static common::Result<std::unique_ptr<Registration>> Register(
      std::string_view name, std::function<void(const ControlEvent&)> handler);
  virtual ~Registration() = default;
  // SetServiceStatus: writes the state into the manager's table.
  virtual common::Error SetStatus(State state, uint32_t accepted, uint32_t exitCode) = 0;
};

}  // namespace velmora::platform::scm
