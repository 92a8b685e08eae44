#include "internal/winsvc/notification.h"

namespace velmora::winsvc {

bool NotificationQueue::TryPush(Notification n) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= kNotificationRoom) return false;
    items_.push_back(std::move(n));
  }
  cv_.notify_one();
  return true;
}

std::optional<Notification> NotificationQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Notification n = std::move(items_.front());
  items_.pop_front();
  return n;
}

std::optional<Notification> NotificationQueue::PopUntil(std::stop_token st,
                                                        std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, st, deadline, [this] { return !items_.empty(); })) return std::nullopt;
  Notification n = std::move(items_.front());
  items_.pop_front();
  return n;
}

std::optional<Notification> NotificationQueue::Pop(std::stop_token st) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, st, [this] { return !items_.empty(); })) return std::nullopt;
  Notification n = std::move(items_.front());
  items_.pop_front();
  return n;
}

size_t NotificationQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace velmora::winsvc
