// Hashing and the sorted-array search: the hot path of every DNS query.
#include <xxhash.h>

#include <algorithm>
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

namespace {
// Buckets of about this many entries: the first interpolation probe inside one lands a few
// entries from the target, in the same or the next cache line.
constexpr size_t kBucketTarget = 256;
constexpr size_t kIndexFrom = 1 << 16;
}  // namespace

SearchIndex SearchIndex::Build(std::span<const uint64_t> a) {
  SearchIndex ix;
  if (a.size() < kIndexFrom || a.size() > UINT32_MAX) return ix;
  unsigned bits = 1;
  while ((a.size() >> bits) > kBucketTarget && bits < 24) ++bits;
  ix.shift_ = 64 - bits;
  const size_t buckets = size_t{1} << bits;
  ix.start_.assign(buckets + 1, 0);
  // start_[b] = the first position whose top bits are at least b. Positions only grow, so an
  // unsorted array still gives ranges inside the array.
  size_t next = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t b = static_cast<size_t>(a[i] >> ix.shift_);
    while (next <= b) ix.start_[next++] = static_cast<uint32_t>(i);
  }
  while (next <= buckets) ix.start_[next++] = static_cast<uint32_t>(a.size());
  return ix;
}

namespace {
// How far the scan around the first probe goes before falling back to the general search: far
// beyond the usual distance (a few entries), short enough that a skewed bucket stays O(log n).
constexpr size_t kScan = 16;

// The first probe in bucket [lo, hi) whose values lie in [base, base + width]: found from the
// bucket's bounds alone, without reading the array.
size_t probe(uint64_t x, uint64_t base, unsigned shift, size_t lo, size_t hi) {
  const double frac = static_cast<double>(x - base) / static_cast<double>(uint64_t{1} << shift);
  const auto p = lo + static_cast<size_t>(frac * static_cast<double>(hi - lo));
  return std::min(p, hi - 1);
}
}  // namespace

bool SearchIndex::Contains(std::span<const uint64_t> a, uint64_t x) const {
  if (start_.empty()) return lists::Contains(a, x);
  const size_t b = static_cast<size_t>(x >> shift_);
  const size_t lo = start_[b], hi = start_[b + 1];
  if (lo >= hi) return false;
  size_t p = probe(x, uint64_t{b} << shift_, shift_, lo, hi);
  // One memory access lands next to the target on uniform hashes; walk the few entries between.
  if (a[p] == x) return true;
  if (a[p] < x) {
    const size_t end = std::min(hi, p + 1 + kScan);
    for (++p; p < end; ++p) {
      if (a[p] == x) return true;
      if (a[p] > x) return false;
    }
    return p < hi && lists::Contains(a.subspan(p, hi - p), x);
  }
  const size_t stop = p > lo + kScan ? p - kScan : lo;
  while (p > stop) {
    --p;
    if (a[p] == x) return true;
    if (a[p] < x) return false;
  }
  return p > lo && lists::Contains(a.subspan(lo, p - lo), x);
}

void SearchIndex::Prefetch(std::span<const uint64_t> a, uint64_t x) const {
  if (start_.empty()) return;
  const size_t b = static_cast<size_t>(x >> shift_);
  const size_t lo = start_[b], hi = start_[b + 1];
  if (lo < hi) __builtin_prefetch(&a[probe(x, uint64_t{b} << shift_, shift_, lo, hi)]);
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
