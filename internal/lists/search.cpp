// Hashing and the sorted-array search: the hot path of every DNS query.
#include <xxhash.h>

#include <bit>
#include <cstring>

#include "internal/lists/lists.h"

namespace velmora::lists {

static_assert(std::endian::native == std::endian::little, "list files are read in place, little-endian");

uint64_t HashName(std::string_view normalized) {
  return XXH64(normalized.data(), normalized.size(), 0);
}

// Interpolation first, since published hashes are spread uniformly; after six probes, bisection,
// so a skewed array still costs O(log n). Indices are signed so hi may fall below lo.
bool Contains(std::span<const uint64_t> a, uint64_t x) {
  if (a.empty()) return false;
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(a.size()) - 1;
  for (int step = 0; lo <= hi; ++step) {
    const uint64_t alo = a[static_cast<size_t>(lo)];
    const uint64_t ahi = a[static_cast<size_t>(hi)];
    if (x < alo || x > ahi) return false;
    if (alo == ahi) return x == alo;
    int64_t p;
    if (step < 6) {
      const double frac = static_cast<double>(x - alo) / static_cast<double>(ahi - alo);
      p = lo + static_cast<int64_t>(frac * static_cast<double>(hi - lo));
      if (p > hi) p = hi;
    } else {
      p = lo + (hi - lo) / 2;
    }
    const uint64_t v = a[static_cast<size_t>(p)];
    if (v == x) return true;
    if (v < x)
      lo = p + 1;
    else
      hi = p - 1;
  }
  return false;
}

Query::Query(std::string_view name) {
  add(Normalize(name));
}

Query Query::FromNormalized(std::string_view normalized) {
  Query q;
  q.add(normalized);
  return q;
}

void Query::add(std::string_view name) {
  auto push = [this](uint64_t h) {
    if (heap_.empty() && n_ < inline_.size()) {
      inline_[n_++] = h;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(n_));
    heap_.push_back(h);
  };
  // Same walk as Parents, without building the strings; capped, so at most 127 hashes.
  name = CapName(name);
  push(HashName(name));
  for (;;) {
    size_t dot = name.find('.');
    if (dot == std::string_view::npos) break;
    name = name.substr(dot + 1);
    if (name.find('.') == std::string_view::npos) break;
    push(HashName(name));
  }
}

}  // namespace velmora::lists
