/*
 * Keeps the window as one store value: its end in decimal Unix seconds. Both functions round down
 * to whole seconds, so their times compare directly.
 */
#include "internal/uninstall/window.h"

#include <charconv>
#include <string>

namespace velmora::uninstall {

namespace {
int64_t unixSeconds(common::SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

common::Error Authorize(store::KV& kv, common::SysTime now) {
  return kv.Put(kUntilKey, std::to_string(unixSeconds(now + kWindow)));
}

bool Authorized(store::KV& kv, common::SysTime now) {
  auto [value, found, err] = kv.Get(kUntilKey);
  if (err || !found) return false;
  int64_t until = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), until);
  // Trailing characters also count as unreadable: "12x" parses as 12 but leaves p before the end.
  if (ec != std::errc() || p != value.data() + value.size()) return false;
  return unixSeconds(now) < until;
}

}  // namespace velmora::uninstall
