#pragma once
// One event sent at once by a program that runs no console session (the watchdog, the cleanup
// command): a signed POST to the console, or, when that fails, the upload queue in the store,
// which the service uploads later. An event that could be queued is never lost.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/common/json.h"
#include "internal/common/result.h"
#include "internal/link/identity.h"
#include "internal/store/store.h"

namespace velmora::env {

// The device has no identity yet: there is nobody to send for.
extern const common::Error kErrNotEnrolled;  // "appareil non inscrit"

inline constexpr std::string_view kEventsPath = "/api/v1/agent/events";
inline constexpr std::chrono::seconds kSendEventLimit{12};
inline constexpr size_t kOutboxMax = 50000;

// The two ways out of SendEvent. Programs use DefaultEventRoutes(); tests replace either.
struct EventRoutes {
  // Signed POST of a JSON body to baseURL + path for the identity, within the time limit:
  // the HTTP status, or the transport error.
  std::function<common::Result<int>(const std::string& baseURL, const link::Identity& id,
                                    std::string_view path, const std::string& body,
                                    std::chrono::milliseconds limit)>
      post;
  // Queues one item of kind "event" in the upload queue kept in the store.
  std::function<common::Error(store::Store& st, const common::OJson& item)> queue;
};

EventRoutes DefaultEventRoutes();

// Sends {"kind", "data", "at"} to the console now, or queues it. Errors are those that prevent
// queuing: store or queue unavailable, device not enrolled.
common::Error SendEvent(std::string_view kind, const common::OJson& data);
common::Error SendEvent(std::string_view kind, const common::OJson& data, const common::WallClock& clock,
                        const EventRoutes& routes);

}  // namespace velmora::env
