#include "internal/domainset/domainset.h"

#include <algorithm>
#include <utility>

namespace velmora::domainset {

namespace {

constexpr uint64_t kSeed = 0xcbf29ce484222325ULL;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// FNV-1a over the characters from the right, case folded.
uint64_t step(uint64_t h, char c) { return (h ^ static_cast<unsigned char>(lower(c))) * 0x100000001b3ULL; }

bool sameFolded(std::string_view a, std::string_view lowered) {
  if (a.size() != lowered.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lowered[i]) return false;
  return true;
}

}  // namespace

DomainSet::DomainSet(std::vector<std::string_view> names) : names_(std::move(names)) {
  size_t suffixes = 0;
  for (auto n : names_) suffixes += 1 + static_cast<size_t>(std::count(n.begin(), n.end(), '.'));
  size_t size = 16;
  while (size < 4 * suffixes) size *= 2;
  mask_ = size - 1;
  slots_.assign(size, slot{});
  for (auto n : names_) {
    uint64_t h = kSeed;
    for (size_t i = n.size(); i-- > 0;) {
      h = step(h, n[i]);
      if (i == 0) add(n, h, Kind::name);
      else if (n[i - 1] == '.') add(n.substr(i), h, Kind::parent);
    }
  }
}

void DomainSet::add(std::string_view suffix, uint64_t h, Kind k) {
  h |= 1;
  size_t i = h & mask_;
  for (; slots_[i].hash != 0; i = (i + 1) & mask_) {
    if (slots_[i].hash == h && slots_[i].suffix == suffix) {
      // A listed name stays listed when another name also has it as a parent.
      if (k == Kind::name) slots_[i].kind = k;
      return;
    }
  }
  slots_[i] = slot{h, suffix, k};
}

DomainSet::Kind DomainSet::find(uint64_t h, std::string_view suffix) const {
  h |= 1;
  for (size_t i = h & mask_; slots_[i].hash != 0; i = (i + 1) & mask_) {
    if (slots_[i].hash == h && sameFolded(suffix, slots_[i].suffix)) return slots_[i].kind;
  }
  return Kind::none;
}

bool DomainSet::Covers(std::string_view name) const {
  uint64_t h = kSeed;
  for (size_t i = name.size(); i-- > 0;) {
    h = step(h, name[i]);
    // A whole label starts here: name[i..] is the name itself or one of its parents.
    if (i == 0 || name[i - 1] == '.') {
      switch (find(h, name.substr(i))) {
        case Kind::name: return true;
        case Kind::none: return false;  // no listed name ends with this suffix
        case Kind::parent: break;
      }
    }
  }
  return false;
}

}  // namespace velmora::domainset
