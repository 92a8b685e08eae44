#pragma once
// A fixed set of domain names, each covering itself and its sub-domains, asked about the names
// the PC resolves (the technical domains, the purchase hosts). This runs on every DNS answer:
// the parent domains of a name are looked up in one pass from its end, the hash of
// "cdn.fastly.net" continuing that of "fastly.net", with no copy and no allocation. The table
// also knows the parents of its names ("net" for "fastly.net"), so the walk stops at the first
// parent that leads nowhere: "www.example.com" costs two look-ups, "printer.test" one.
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::domainset {

class DomainSet {
 public:
  // `names` in lower case, without a trailing dot; the views must outlive the set.
  explicit DomainSet(std::vector<std::string_view> names);

  // True when `name` or one of its parent domains (the name minus whole leading labels) is in
  // the set. ASCII case is ignored; anything else is compared as it stands.
  bool Covers(std::string_view name) const;

  const std::vector<std::string_view>& Names() const { return names_; }

 private:
  enum class Kind : uint8_t { none, parent, name };
  struct slot {
    uint64_t hash = 0;  // made odd; 0: empty
    std::string_view suffix;  // a name, or a parent of one (a view into the name)
    Kind kind = Kind::none;
  };
  void add(std::string_view suffix, uint64_t h, Kind k);
  Kind find(uint64_t h, std::string_view suffix) const;

  std::vector<std::string_view> names_;
  // Open addressing on the hash's low bits, at most a quarter full.
  std::vector<slot> slots_;
  size_t mask_ = 0;
};

}  // namespace velmora::domainset
