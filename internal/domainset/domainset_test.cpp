#include "internal/domainset/domainset.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::domainset {
namespace {

TEST(DomainSet, CoversTheNamesAndTheirSubDomainsOnly) {
  const DomainSet s({"lan", "fastly.net", "store.steampowered.com"});
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"lan", true},
      {"printer.lan", true},
      {"a..lan", true},  // an empty label is still a label boundary
      {"planet", false},
      {"flan", false},  // a suffix of letters, not of labels
      {"fastly.net", true},
      {"cdn.Fastly.NET", true},  // ASCII case ignored
      {"notfastly.net", false},
      {"net", false},
      {"store.steampowered.com", true},
      {"x.store.steampowered.com", true},
      {"steampowered.com", false},  // a parent of a listed name is not covered
      {"store.steampowered.com.", false},  // callers remove the trailing dot
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Covers(c.name), c.want) << c.name;
}

TEST(DomainSet, ManyNames) {
  // Enough names to fill several hash slots' neighbourhoods: each found, none of their
  // near misses.
  std::vector<std::string> owned;
  for (int i = 0; i < 2000; ++i) owned.push_back("n" + std::to_string(i) + ".example");
  const DomainSet s(std::vector<std::string_view>(owned.begin(), owned.end()));
  for (int i = 0; i < 2000; ++i) {
    EXPECT_TRUE(s.Covers("www.n" + std::to_string(i) + ".example")) << i;
    EXPECT_FALSE(s.Covers("n" + std::to_string(i) + "x.example")) << i;
  }
  EXPECT_FALSE(s.Covers("example"));
  EXPECT_EQ(s.Names().size(), 2000u);
}

}  // namespace
}  // namespace velmora::domainset
