#pragma once
// What the service wrapper passes on to the program's body: session changes and power events,
// through a queue of fixed room that never makes the control side wait.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace velmora::winsvc {

struct Notification {
  std::string Kind;      // "session" or "power"
  uint32_t Type = 0;     // the control's event type as Windows gives it
  uint32_t Session = 0;  // the session id of a session change; 0 for "power"
};

inline constexpr size_t kNotificationRoom = 32;

class NotificationQueue {
 public:
  // Offers a notification without waiting; false when the queue is full and it was dropped.
  bool TryPush(Notification n);
  std::optional<Notification> TryPop();
  // Waits for a notification until stop is requested or the deadline passes.
  std::optional<Notification> PopUntil(std::stop_token st, std::chrono::steady_clock::time_point deadline);
  // Waits for a notification until stop is requested.
  std::optional<Notification> Pop(std::stop_token st);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Notification> items_;
};

}  // namespace velmora::winsvc
