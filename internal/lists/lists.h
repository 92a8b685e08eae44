#pragma once
// Category lists published by the console: one ".vll" file per category, each a sorted array of
// XXH64 hashes of normalised domain names. Files are mapped read-only and searched in place; the
// names themselves are never held. An entry stands for the domain and all its subdomains.
//
// File layout (little-endian): "VLL1", 4 bytes not interpreted, N (u64), then N sorted u64 hashes.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/result.h"
#include "internal/lists/mapping.h"

namespace velmora::lists {

// Any header fault; a size that disagrees with N wraps it as "... : taille incohérente".
inline const common::Error kErrFormat = common::Error::New("liste : format invalide");

// The longest a domain name can be in text form. Names from queries (escaped bytes), the extension
// or the parent's rules can be longer; they are capped before any look-up (CapName).
constexpr size_t kMaxNameChars = 253;

// Trim white space, lower-case, drop trailing dots; a name holding non-ASCII bytes is converted to
// its ASCII (punycode) form with the IDNA lookup profile, and kept lower-cased when that fails.
// The result is capped with CapName.
std::string Normalize(std::string_view name);
// True when Normalize would give the name back unchanged, so it can be used without the copy:
// printable ASCII without upper case or blanks, no trailing dot, at most kMaxNameChars.
bool IsNormal(std::string_view name);

// A name of at most kMaxNameChars: leading labels are dropped until the rest fits, so a listed
// parent still covers an over-long name (prefixing junk labels never escapes a block), and the
// work per name stays bounded (each parent is hashed in turn). A last label longer than the limit
// is cut to its first kMaxNameChars characters.
std::string_view CapName(std::string_view name);

// The name itself, then every suffix left by dropping leading labels that still holds a dot:
// a.b.c.d -> a.b.c.d, b.c.d, c.d. A single-label name has only itself. The name is capped first.
std::vector<std::string> Parents(std::string_view name);

// XXH64 (seed 0) of an already normalised name, as stored in list files.
uint64_t HashName(std::string_view normalized);

// True when the sorted array holds x. Safe on any array contents (a corrupt, unsorted file only
// gives wrong answers, never an out-of-range read).
bool Contains(std::span<const uint64_t> sorted, uint64_t x);

// A small table over a sorted array of uniformly spread hashes: for each value of the top bits,
// where its entries start. A search then reads two neighbouring table entries and compares a
// window of entries around where the target should sit in that bucket of about a hundred
// entries, so it touches a couple of neighbouring cache lines of the mapped file, fetched
// together, instead of several pages one after the other. About one table entry per 128 hashes
// (8 KiB of table per million); none for small arrays, which stay in cache anyway. The file
// format does not change.
//
// Each entry is found the first time a search needs it (a few probes around where the hashes
// put it) and kept, so opening a list reads none of it and only the pages that look-ups touch
// become resident. Concurrent searches may fill the same entry; they write the same value.
class SearchIndex {
 public:
  SearchIndex() = default;
  SearchIndex(SearchIndex&&) noexcept = default;
  SearchIndex& operator=(SearchIndex&&) noexcept = default;
  // Sizes the table for the array; reads none of it. Safe on any contents: an unsorted array
  // only gives wrong answers.
  static SearchIndex Build(std::span<const uint64_t> sorted);
  // Whether sorted (the array the index was built over) holds x.
  bool Contains(std::span<const uint64_t> sorted, uint64_t x) const;
  // Where x's bucket starts being read: for starting the memory fetches of several look-ups at
  // once before searching them one by one.
  void Prefetch(std::span<const uint64_t> sorted, uint64_t x) const;

 private:
  // x's bucket [lo, hi) and the start of the window compared in it.
  struct Window {
    size_t lo, hi, at;
  };
  Window window(std::span<const uint64_t> a, uint64_t x) const;
  // Where bucket b starts (b == buckets_: the end), found on first use.
  size_t start(std::span<const uint64_t> a, size_t b) const;

  // Bucket starts plus one; 0 while not yet found. Null: no index, plain search.
  std::unique_ptr<std::atomic<uint32_t>[]> start_;
  size_t buckets_ = 0;
  unsigned shift_ = 64;
};

// The hashes of a name and of its parents, computed once and reused against several lists.
// Stays on the stack: a capped name has at most 127 labels.
class Query {
 public:
  // Normalises the name first.
  explicit Query(std::string_view name);
  // For a name that is already normalised (skips the normalisation and its allocation).
  static Query FromNormalized(std::string_view normalized);

  std::span<const uint64_t> hashes() const {
    return heap_.empty() ? std::span<const uint64_t>(inline_.data(), n_) : std::span<const uint64_t>(heap_);
  }

 private:
  Query() = default;
  void add(std::string_view normalized);

  std::array<uint64_t, 128> inline_;  // only the first n_ are set
  size_t n_ = 0;
  std::vector<uint64_t> heap_;
};

// A set of opened lists, immutable between Open and Close: any number of threads may look up at
// once without locks. Close (or destruction) must wait until no lookup uses the set any more.
class Set {
 public:
  Set() = default;
  Set(Set&&) noexcept = default;
  Set& operator=(Set&&) noexcept = default;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Whether the named list covers the domain (the domain or one of its parents is listed).
  // False when there is no list of that name.
  bool Has(std::string_view list, std::string_view domain) const;
  bool Has(std::string_view list, const Query& q) const;

  // The first name of `order` whose list covers the domain; names without a list are skipped.
  std::optional<std::string> First(std::string_view domain, std::span<const std::string> order) const;
  std::optional<std::string> First(const Query& q, std::span<const std::string> order) const;

  // List names in load order (ascending file name).
  std::vector<std::string> Names() const;
  // Number of hashes in a list, 0 when absent (diagnostics and logs).
  size_t Count(std::string_view list) const;

  // Releases every mapped view; the set is then empty and every lookup answers false.
  void Close();

 private:
  friend common::Result<Set> Open(const std::filesystem::path& folder);
  struct List {
    std::string name;
    std::span<const uint64_t> hashes;
    Mapping view;
    SearchIndex index;
  };
  const List* find(std::string_view list) const;

  std::vector<List> lists_;
  std::map<std::string, size_t, std::less<>> index_;
};

// Opens every "*.vll" file of the folder in ascending name order. A missing folder gives an empty
// set. On the first failing file everything opened so far is released and the error is
// "<base name> : <cause>".
common::Result<Set> Open(const std::filesystem::path& folder);

// The same lookups on a set that may be absent (no lists loaded): absent finds nothing.
inline bool Has(const Set* s, std::string_view list, std::string_view domain) {
  return s != nullptr && s->Has(list, domain);
}
inline std::optional<std::string> First(const Set* s, std::string_view domain,
                                        std::span<const std::string> order) {
  if (s == nullptr) return std::nullopt;
  return s->First(domain, order);
}

// Checks a list file's bytes and returns its hashes in place. `bytes` must be 8-byte aligned.
common::Result<std::span<const uint64_t>> ParseView(std::span<const std::byte> bytes);

}  // namespace velmora::lists
