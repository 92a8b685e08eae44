/*
 * Runs the list task until it is told to stop: a sync, then a short wait after a failure, or a
 * wait for the night after a success, with a reload and a delayed prune in between if the bundle
 * changed. NextNightly picks the night's instant. RunLoop reaches the clock and the waits only
 * through LoopDeps.
 */
#include "internal/listsync/loop.h"

#include <condition_variable>
#include <mutex>

namespace velmora::listsync {

using namespace std::chrono;

common::SysTime NextNightly(common::SysTime now, const policy::Zone& zone, double r) {
  r = std::clamp(r, 0.0, 1.0);
  auto offset = duration_cast<common::SysTime::duration>(duration<double>(r * 14400.0));
  auto day = zone.LocalDate(now);
  for (int i = 0; i < 3; i++) {
    auto at = zone.At(day + date::days(i), 60);
    // 01:00 skipped by a change of offset gives the change's instant; when it occurs twice,
    // the first.
    if (at.empty()) continue;
    auto t = at.front() + offset;
    if (t > now) return t;
  }
  return now + hours(24);
}

void RunLoop(const LoopDeps& d, std::stop_token stop) {
  if (!d.wait(kFirstDelay, stop)) return;
  for (;;) {
    auto res = d.sync(stop);
    // Tested before the result, so a sync cut short by the stop is neither logged as a failure nor
    // followed by a reload.
    if (stop.stop_requested()) return;
    if (!res) {
      d.log->Warn("téléchargement des listes", {{"erreur", res.error()}});
      if (!d.wait(kRetryDelay, stop)) return;
      continue;
    }
    if (res->changed) {
      d.log->Info("nouvelles listes téléchargées", {{"dossier", res->folder.string()}});
      d.changed(*res);
      // Readers of the superseded set have long finished by then.
      if (!d.wait(kPruneDelay, stop)) return;
      d.prune(res->folder);
    }
    auto [now, zone] = d.now();
    auto next = NextNightly(now, zone, d.fraction());
    // Rounded up, 1.2 s becomes 2 s: waking before next could find the same night still ahead and
    // run twice.
    auto left = ceil<seconds>(next - now);
    if (!d.wait(std::max(left, seconds(1)), stop)) return;
  }
}

bool SleepFor(seconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  // The predicate is always false, so wait_for returns false on time-out and on stop alike; the
  // token tells them apart.
  return !cv.wait_for(l, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace velmora::listsync
