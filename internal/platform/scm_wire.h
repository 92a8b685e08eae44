#pragma once
// The messages on a service's control socket: one JSON line from the manager, one JSON line
// back from the service.
//   {"control":14,"event_type":5,"session":3}
//   {"ok":true}  or  {"ok":false,"error":"..."}
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/result.h"

namespace velmora::platform::scm {

inline constexpr size_t kMaxWireLine = 512;

struct ControlMessage {
  uint32_t control = 0;
  uint32_t eventType = 0;
  std::optional<uint32_t> session;  // only with a session change
};

struct ControlReply {
  bool ok = false;
  std::string error;
};

std::string EncodeControl(const ControlMessage& m);
// Refuses unknown controls, wrong types and oversized lines.
common::Result<ControlMessage> DecodeControl(std::string_view line);
std::string EncodeReply(const ControlReply& r);
common::Result<ControlReply> DecodeReply(std::string_view line);

}  // namespace velmora::platform::scm
