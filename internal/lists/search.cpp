// Hashing and the sorted-array search: the hot path of every DNS query.
// The hash functions compiled in here rather than called in the shared library: names are short,
// and the call and the library's generic entry cost as much as the hashing itself. Same XXH64.
#define XXH_INLINE_ALL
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

namespace {

// Entries compared at once, with no branch on their values: two cache lines, fetched together,
// hold the target on uniform hashes about 96 times in 100 (the estimate inside a bucket
// of about a hundred entries is off by four or five entries on average), and a search that knows
// where to look costs one memory access instead of a chain of dependent ones. A wider window
// catches the rare miss but makes every look-up heavier: 32 entries cost three times as much.
constexpr size_t kWindow = 16;

bool anyEqual(const uint64_t* p, size_t n, uint64_t x) {
  bool found = false;
  for (size_t i = 0; i < n; ++i) found |= p[i] == x;
  return found;
}

// The first position whose value is at least key, in a sorted array: a few interpolation steps
// (uniform hashes land within a few entries in two or three of them, touching a page or two),
// then bisection, so a skewed array still costs O(log n). On unsorted contents, some position
// in [0, n].
size_t lowerBound(std::span<const uint64_t> a, uint64_t key) {
  size_t lo = 0, hi = a.size();  // the answer lies in [lo, hi]
  for (int step = 0; hi - lo > kWindow; ++step) {
    size_t p = lo + (hi - lo) / 2;
    if (step < 4) {
      const uint64_t alo = a[lo], ahi = a[hi - 1];
      if (key <= alo) return lo;
      if (key > ahi) return hi;
      const double frac = static_cast<double>(key - alo) / static_cast<double>(ahi - alo);
      p = std::min(lo + static_cast<size_t>(frac * static_cast<double>(hi - 1 - lo)), hi - 1);
    }
    if (a[p] < key)
      lo = p + 1;
    else
      hi = p;
  }
  while (lo < hi && a[lo] < key) ++lo;
  return lo;
}

}  // namespace

bool Contains(std::span<const uint64_t> a, uint64_t x) {
  const size_t at = lowerBound(a, x);
  return at < a.size() && a[at] == x;
}

namespace {
// Buckets of about this many entries: the probe inside one lands within a few entries of the
// target, well inside the window around it.
constexpr size_t kBucketTarget = 128;
constexpr size_t kIndexFrom = 1 << 16;
}  // namespace

SearchIndex SearchIndex::Build(std::span<const uint64_t> a) {
  SearchIndex ix;
  if (a.size() < kIndexFrom || a.size() >= UINT32_MAX) return ix;
  unsigned bits = 1;
  while ((a.size() >> bits) > kBucketTarget && bits < 24) ++bits;
  ix.shift_ = 64 - bits;
  ix.buckets_ = size_t{1} << bits;
  ix.start_ = std::make_unique<std::atomic<uint32_t>[]>(ix.buckets_);
  return ix;
}

size_t SearchIndex::start(std::span<const uint64_t> a, size_t b) const {
  if (b == 0) return 0;
  if (b >= buckets_) return a.size();
  std::atomic<uint32_t>& slot = start_[b];
  const uint32_t known = slot.load(std::memory_order_relaxed);
  if (known != 0) return known - 1;
  const size_t at = lowerBound(a, uint64_t{b} << shift_);
  slot.store(static_cast<uint32_t>(at + 1), std::memory_order_relaxed);
  return at;
}

SearchIndex::Window SearchIndex::window(std::span<const uint64_t> a, uint64_t x) const {
  const size_t b = static_cast<size_t>(x >> shift_);
  const size_t lo = start(a, b);
  // An unsorted array may give a later bucket an earlier start: read as an empty bucket.
  const size_t hi = std::max(lo, start(a, b + 1));
  Window w{lo, hi, lo};
  if (w.hi - w.lo <= kWindow) return w;
  // Where x would sit if its bucket were spread evenly, found from the bucket's bounds alone;
  // the window is centred there and kept inside the bucket.
  const double frac = static_cast<double>(x - (uint64_t{b} << shift_)) / static_cast<double>(uint64_t{1} << shift_);
  const size_t p = w.lo + static_cast<size_t>(frac * static_cast<double>(w.hi - w.lo));
  w.at = p > w.lo + kWindow / 2 ? p - kWindow / 2 : w.lo;
  w.at = std::min(w.at, w.hi - kWindow);
  return w;
}

bool SearchIndex::Contains(std::span<const uint64_t> a, uint64_t x) const {
  if (!start_) return lists::Contains(a, x);
  const Window w = window(a, x);
  if (w.hi - w.lo <= kWindow) return anyEqual(a.data() + w.lo, w.hi - w.lo, x);
  const uint64_t* p = a.data() + w.at;
  // Outside the window (rare on uniform hashes, and only costs a search of the bucket's rest).
  if (x < p[0]) return lists::Contains(a.subspan(w.lo, w.at - w.lo), x);
  if (x > p[kWindow - 1]) return lists::Contains(a.subspan(w.at + kWindow, w.hi - w.at - kWindow), x);
  return anyEqual(p, kWindow, x);
}

void SearchIndex::Prefetch(std::span<const uint64_t> a, uint64_t x) const {
  if (!start_) return;
  const Window w = window(a, x);
  const size_t n = std::min(w.hi - w.lo, kWindow);
  for (size_t i = 0; i < n; i += 8) __builtin_prefetch(&a[w.at + i]);
  if (n > 0) __builtin_prefetch(&a[w.at + n - 1]);
}

Query::Query(std::string_view name) {
  if (IsNormal(name))
    add(name);  // the usual case: no copy
  else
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
