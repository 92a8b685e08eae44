#pragma once
// The service wrapper's view of the service control manager: a source of control requests and a
// place to report the service's status. Values are those of Windows so that the Windows
// implementation and the machine model's can both satisfy it one for one.
#include <cstdint>
#include <functional>
#include <string>

#include "internal/common/error.h"

namespace velmora::winsvc {

enum class State : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// Control codes.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPowerEvent = 13;
inline constexpr uint32_t kControlSessionChange = 14;

// Bits of the accepted controls.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptPowerEvent = 0x40;
inline constexpr uint32_t kAcceptSessionChange = 0x80;

struct Status {
  State state = State::Stopped;
  uint32_t accepted = 0;
  uint32_t exitCode = 0;
};

struct ControlRequest {
  uint32_t code = 0;
  uint32_t eventType = 0;
  // The control's data record as Windows passes it (for a session change: a size word then the
  // session id); empty when absent.
  std::string eventData;
};

class ControlSource {
 public:
  virtual ~ControlSource() = default;
  // Starts delivering control requests; deliver may be called from any thread until Close.
  virtual common::Error Open(std::function<void(ControlRequest)> deliver) = 0;
  virtual void Report(const Status& status) = 0;
  virtual void Close() = 0;
};

}  // namespace velmora::winsvc
