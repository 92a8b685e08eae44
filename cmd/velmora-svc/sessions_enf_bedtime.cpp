#include "cmd/velmora-svc/sessions_enf.h"
#include "internal/comfort/night.h"

namespace velmora::svc {

namespace {

// Before this local time a night that began yesterday is still on.
constexpr int kMorningMin = 5 * 60;

}  // namespace

// Bedtimes are compared in minutes, from the same computation as the status's night, so the
// interface and the enforcer agree; as texts "8:30" sorted after "20:00".
bool afterBedtime(const LocalTime& now, const policy::Child& c) {
  const int t = now.loc.MinuteOfDay(now.t);
  const date::local_days today = now.loc.LocalDate(now.t);
  if (t < kMorningMin) {
    auto b = comfort::Bedtime(today - date::days(1), c);
    return b && *b >= comfort::kNoonMin;
  }
  auto b = comfort::Bedtime(today, c);
  return b && *b >= comfort::kNoonMin && t >= *b;
}

}  // namespace velmora::svc
