#pragma once
// How often the interface may show a blocked-site balloon: a page that loads twenty blocked
// trackers must not bury the child in balloons. Times are monotonic, so a clock set back by
// the child does not silence the balloons for a day, nor one set forward let a burst through.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/common/clock.h"

namespace velmora::bubbles {

class Limiter {
 public:
  std::chrono::nanoseconds PerDomain{0};  // 0: 5 minutes
  std::chrono::nanoseconds Gap{0};        // 0: 20 seconds

  // True when a balloon for the domain may be shown now; it is then counted as shown.
  bool AllowBlocked(common::MonoTime now, std::string_view domain);

  // The map is started afresh beyond this many domains.
  static constexpr size_t kMaxDomains = 1024;

 private:
  std::mutex mu_;
  std::unordered_map<std::string, common::MonoTime> last_;
  std::optional<common::MonoTime> any_;
};

// Trimmed, lower-case, without one trailing dot.
std::string NormalizeDomain(std::string_view domain);

}  // namespace velmora::bubbles
