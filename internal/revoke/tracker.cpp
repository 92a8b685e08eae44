#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "internal/revoke/revoke.h"

namespace velmora::revoke {

namespace {
constexpr int64_t kConfirmAfter = 24 * 3600;
constexpr int64_t kAskEvery = 3600;

int64_t unixSeconds(common::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

Tracker::Tracker(store::KV& kv, std::function<common::SysTime()> now) : kv_(kv), now_(std::move(now)) {}

std::optional<int64_t> Tracker::readTime(std::string_view key) {
  auto [value, found, err] = kv_.Get(key);
  if (err || !found || value.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
  return v;
}

void Tracker::writeNow(std::string_view key) { (void)kv_.Put(key, std::to_string(unixSeconds(now_()))); }

void Tracker::Unauthorized() {
  std::lock_guard l(mu_);
  if (!readTime(kFirstKey)) writeNow(kFirstKey);
}

void Tracker::Authorized() {
  std::lock_guard l(mu_);
  // Reads are cheap next to writes on every accepted request.
  if (readTime(kFirstKey) || readTime(kCheckedKey)) {
    (void)kv_.Delete(kFirstKey);
    (void)kv_.Delete(kCheckedKey);
  }
}

bool Tracker::NeedsConfirm() {
  std::lock_guard l(mu_);
  auto first = readTime(kFirstKey);
  if (!first) return false;
  int64_t now = unixSeconds(now_());
  if (now - *first < kConfirmAfter) return false;
  auto checked = readTime(kCheckedKey);
  return !checked || now - *checked >= kAskEvery;
}

void Tracker::Checked() {
  std::lock_guard l(mu_);
  writeNow(kCheckedKey);
}

void Tracker::SetRevoked(bool revoked) {
  std::lock_guard l(mu_);
  if (revoked) {
    (void)kv_.Put(kRevokedKey, "1");
    return;
  }
  (void)kv_.Delete(kRevokedKey);
  (void)kv_.Delete(kFirstKey);
  (void)kv_.Delete(kCheckedKey);
}

bool Tracker::Revoked() {
  std::lock_guard l(mu_);
  auto [value, found, err] = kv_.Get(kRevokedKey);
  return !err && found;
}

}  // namespace velmora::revoke
