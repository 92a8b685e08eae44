/*
 * Decides whether a key may pass again, holding the mutex for the whole decision. Each entry in
 * the hash table is also linked into two chains, one across all keys by age and one among keys of
 * its interval. A pass moves the entry to the tail of both, so the chain heads show which key to
 * drop from a full table without scanning it.
 */
#include "internal/throttle/throttle.h"

namespace velmora::throttle {

void Throttle::UseClock(const common::MonoClock& clock) {
  std::lock_guard lock(mu_);
  clock_.store(&clock, std::memory_order_relaxed);
  latest_ = {};
}

size_t Throttle::Size() {
  std::lock_guard lock(mu_);
  return last_.size();
}

// The member pointer picks which pair of links to use, so one routine serves both chains.
void Throttle::append(chain& c, links entry::*l, entry& e) {
  (e.*l).prev = c.last;
  (e.*l).next = nullptr;
  if (c.last) (c.last->*l).next = &e;
  else c.first = &e;
  c.last = &e;
}

void Throttle::unlink(chain& c, links entry::*l, entry& e) {
  links& x = e.*l;
  if (x.prev) (x.prev->*l).next = x.next;
  else c.first = x.next;
  if (x.next) (x.next->*l).prev = x.prev;
  else c.last = x.prev;
  x = links{};
}

void Throttle::recordLocked(table::iterator it, common::MonoTime now, std::chrono::nanoseconds interval) {
  entry& e = it->second;
  e.key = &it->first;
  e.at = now;
  e.interval = interval;
  append(byAge_, &entry::byAge, e);
  // Map nodes do not move, so this pointer holds while other intervals come and go.
  e.sameInterval = &byInterval_[interval];
  append(*e.sameInterval, &entry::byInterval, e);
}

void Throttle::forgetLocked(entry& e) {
  unlink(byAge_, &entry::byAge, e);
  unlink(*e.sameInterval, &entry::byInterval, e);
  if (!e.sameInterval->first) byInterval_.erase(e.interval);
  e.sameInterval = nullptr;
}

Throttle::entry& Throttle::victimLocked(common::MonoTime now) {
  // A key whose interval has passed would be let through anyway: forgetting it changes no
  // answer.
  for (auto& [interval, c] : byInterval_) {
    if (now - c.first->at >= interval) return *c.first;
  }
  return *byAge_.first;
}

bool Throttle::Allow(std::string_view key, std::chrono::nanoseconds interval) {
  return Allow(key, interval, Now());
}

bool Throttle::Allow(std::string_view key, std::chrono::nanoseconds interval, common::MonoTime now) {
  std::lock_guard lock(mu_);
  // With 7 s recorded, a caller arriving late with 5 s is treated as asking at 7 s.
  if (now < latest_) now = latest_;
  latest_ = now;
  if (auto it = last_.find(key); it != last_.end()) {
    if (now - it->second.at < interval) return false;
    forgetLocked(it->second);
    recordLocked(it, now, interval);
    return true;
  }
  if (last_.size() < kMaxKeys) {
    recordLocked(last_.emplace(std::string(key), entry{}).first, now, interval);
    return true;
  }
  // Full: the key that goes lends its node (and its string's buffer) to the new one.
  entry& gone = victimLocked(now);
  // Must run before the node is reused, while the entry's links and interval still describe the
  // old key.
  forgetLocked(gone);
  auto node = last_.extract(*gone.key);
  node.key().assign(key);
  recordLocked(last_.insert(std::move(node)).position, now, interval);
  return true;
}

}  // namespace velmora::throttle
