/*
 * Normalises a blocked name, then under one lock checks it against that name's last balloon and
 * the latest balloon of any name, recording the time only when both intervals have passed.
 */
#include "internal/bubbles/bubbles.h"

namespace velmora::bubbles {

using namespace std::chrono_literals;

std::string NormalizeDomain(std::string_view d) {
  const char* ws = " \t\r\n\v\f";
  auto b = d.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  d = d.substr(b, d.find_last_not_of(ws) - b + 1);
  std::string out(d);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool Limiter::AllowBlocked(common::MonoTime now, std::string_view domain) {
  std::string d = NormalizeDomain(domain);
  if (d.empty()) return false;
  auto per = PerDomain.count() == 0 ? std::chrono::nanoseconds(5min) : PerDomain;
  auto gap = Gap.count() == 0 ? std::chrono::nanoseconds(20s) : Gap;
  std::lock_guard lk(mu_);
  if (auto it = last_.find(d); it != last_.end() && now - it->second < per) return false;
  if (any_ && now - *any_ < gap) return false;
  // any_ outlives the clearing, so the gap still holds when the per-domain times are lost.
  if (last_.size() > kMaxDomains) last_.clear();
  last_[d] = now;
  any_ = now;
  return true;
}

}  // namespace velmora::bubbles
