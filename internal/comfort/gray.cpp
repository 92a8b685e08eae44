/*
 * Answers from the period alone unless a grant made after bedtime suspends it.
 */
#include "internal/comfort/gray.h"

namespace velmora::comfort {

bool GrayWanted(common::SysTime now, MaybeTime from, MaybeTime to) {
  if (!from || !to) return false;
  return *from <= now && now < *to;
}

bool Gray::Want(common::SysTime now, MaybeTime from, MaybeTime to, MaybeTime bedtime, bool allowed) {
  // Must run before prevAllowed_ is overwritten, as it compares the two states; known_ keeps a
  // first call from passing for a grant.
  if (known_ && !prevAllowed_ && allowed && bedtime && now >= *bedtime && to && now < *to) extendedTo_ = to;
  prevAllowed_ = allowed;
  known_ = true;
  bool suspended = extendedTo_ && now < *extendedTo_;
  if (!suspended) extendedTo_.reset();
  if (suspended) return false;
  return GrayWanted(now, from, to);
}

}  // namespace velmora::comfort
