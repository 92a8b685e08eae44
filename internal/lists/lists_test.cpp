#include "internal/lists/lists.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/lists/writer.h"

namespace velmora::lists {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class ListsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "lists-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::vector<std::string>& entries) {
    ASSERT_TRUE(WriteVll(entries, dir_ / name).ok());
  }
  void writeRaw(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  Set open() {
    auto s = Open(dir_);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(s).value() : Set{};
  }

  fs::path dir_;
};

std::string header(uint64_t n) {
  std::string h("VLL1\0\0\0\0", 8);
  h.append(reinterpret_cast<const char*>(&n), 8);
  return h;
}

std::string hashesBytes(std::vector<uint64_t> hs) {
  return std::string(reinterpret_cast<const char*>(hs.data()), hs.size() * 8);
}

TEST_F(ListsDir, EmptyListOpensAndMatchesNothing) {
  writeRaw("adult.vll", header(0));
  Set s = open();
  EXPECT_EQ(s.Names(), std::vector<std::string>{"adult"});
  EXPECT_FALSE(s.Has("adult", "example.com"));
  EXPECT_FALSE(s.Has("adult", ""));
}

TEST_F(ListsDir, BadFilesFailTheWholeOpenNamingTheFile) {
  const std::string oneHash = hashesBytes({HashName("a.fr")});
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"15 octets", header(0).substr(0, 15), "bad.vll : liste : format invalide"},
      {"vide", "", "bad.vll : liste : format invalide"},
      {"17 octets", header(0) + "x", "bad.vll : liste : format invalide : taille incohérente"},
      {"N trop grand", header(2) + oneHash, "bad.vll : liste : format invalide : taille incohérente"},
      {"N trop petit", header(0) + oneHash, "bad.vll : liste : format invalide : taille incohérente"},
      // 8 * N wraps to 0 on 64 bits: must still be refused.
      {"N énorme", header(uint64_t{1} << 61), "bad.vll : liste : format invalide : taille incohérente"},
      {"magie", std::string("VLL2\0\0\0\0", 8) + header(0).substr(8), "bad.vll : liste : format invalide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write("adult.vll", {"a.fr"});
    writeRaw("bad.vll", c.bytes);
    write("zz.vll", {"z.fr"});
    auto s = Open(dir_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.text);
    EXPECT_TRUE(s.error().Is(kErrFormat));
  }
}

TEST_F(ListsDir, EntryCoversItselfAndSubdomainsNotItsParent) {
  write("adult.vll", {"d.e"});
  Set s = open();
  for (const char* q : {"d.e", "x.d.e", "y.x.d.e", "D.E..", "  X.D.E. "}) EXPECT_TRUE(s.Has("adult", q)) << q;
  for (const char* q : {"e", "xd.e", "d.e.x", "", "."}) EXPECT_FALSE(s.Has("adult", q)) << q;
}

TEST_F(ListsDir, SingleLabelEntryMatchesOnlyItself) {
  write("local.vll", {"intranet"});
  Set s = open();
  EXPECT_TRUE(s.Has("local", "intranet"));
  EXPECT_TRUE(s.Has("local", "INTRANET."));
  EXPECT_FALSE(s.Has("local", "www.intranet"));
  EXPECT_FALSE(s.Has("local", "a.b.intranet"));
}

TEST_F(ListsDir, UnicodeEntriesMatchUnicodeAndPunycodeQueries) {
  write("ecole.vll", {"bücher.de", "xn--strae-oqa.de"});
  Set s = open();
  for (const char* q : {"bücher.de", "xn--bcher-kva.de", "www.BÜCHER.de.", "www.xn--bcher-kva.de",
                        "straße.de", "Www.Straße.DE"})
    EXPECT_TRUE(s.Has("ecole", q)) << q;
  EXPECT_FALSE(s.Has("ecole", "bucher.de"));
}

TEST_F(ListsDir, FirstFollowsTheCallersOrderAndSkipsMissingLists) {
  write("adult.vll", {"both.fr"});
  write("games.vll", {"both.fr", "jeu.fr"});
  Set s = open();
  const std::vector<std::string> order{"absent", "games", "adult"};
  EXPECT_EQ(s.First("www.both.fr", order), "games");
  EXPECT_EQ(s.First("jeu.fr", std::vector<std::string>{"adult", "games"}), "games");
  EXPECT_EQ(s.First("autre.fr", order), std::nullopt);
  EXPECT_EQ(s.First("both.fr", {}), std::nullopt);
  EXPECT_FALSE(s.Has("absent", "both.fr"));
  EXPECT_FALSE(Has(nullptr, "adult", "both.fr"));
  EXPECT_EQ(First(nullptr, "both.fr", order), std::nullopt);
}

TEST_F(ListsDir, NamesInFileOrderIgnoringOtherFiles) {
  write("b.vll", {"x.fr"});
  write("a.vll", {"x.fr"});
  write("c.vll.bak", {"x.fr"});
  writeRaw("notes.txt", "texte");
  Set s = open();
  EXPECT_EQ(s.Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.Count("a"), 1u);
}

TEST_F(ListsDir, LargeListsAnswerLikeSmallOnes) {
  std::vector<std::string> names;
  for (int i = 0; i < 40000; ++i) names.push_back("n" + std::to_string(i) + ".grand.fr");
  write("big.vll", names);
  Set s = open();
  ASSERT_EQ(s.Count("big"), names.size());
  for (int i = 0; i < 40000; i += 997) {
    EXPECT_TRUE(s.Has("big", "www.n" + std::to_string(i) + ".grand.fr")) << i;
    EXPECT_FALSE(s.Has("big", "www.m" + std::to_string(i) + ".grand.fr")) << i;
  }
}

TEST_F(ListsDir, MissingFolderIsAnEmptySet) {
  auto s = Open(dir_ / "absent");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_TRUE(s->Names().empty());
}

TEST_F(ListsDir, CloseForgetsEverything) {
  write("adult.vll", {"x.fr"});
  Set s = open();
  ASSERT_TRUE(s.Has("adult", "x.fr"));
  s.Close();
  EXPECT_FALSE(s.Has("adult", "x.fr"));
  EXPECT_TRUE(s.Names().empty());
  s.Close();  // twice is harmless
}

// Counts this process's mappings of files under the folder.
int mappedFrom(const fs::path& dir) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line))
    if (line.find(dir.string()) != std::string::npos) ++n;
  return n;
}

TEST_F(ListsDir, FailedOpenAndCloseLeaveNothingMapped) {
  write("a.vll", {"x.fr"});
  write("b.vll", {"y.fr"});
  {
    Set s = open();
    EXPECT_EQ(mappedFrom(dir_), 2);
    s.Close();
    EXPECT_EQ(mappedFrom(dir_), 0);
  }
  writeRaw("c.vll", header(3));
  auto s = Open(dir_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "c.vll : liste : format invalide : taille incohérente");
  EXPECT_EQ(mappedFrom(dir_), 0);
}

TEST(Normalize, Cases) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"  WWW.Example.COM.. ", "www.example.com"},
      {"\t\n", ""},
      {"...", ""},
      {"\u00a0exemple.fr\u3000", "exemple.fr"},
      {"bücher.de", "xn--bcher-kva.de"},
      {"\u212a-x.fr", "k-x.fr"},  // Kelvin sign lower-cases to ASCII
      {"BÜCHER.DE.", "xn--bcher-kva.de"},
      {"ÉCOLE.fr", "xn--cole-9oa.fr"},
      {"straße.de", "xn--strae-oqa.de"},               // not mapped to "strasse"
      {"bücher.de\u3002", "xn--bcher-kva.de"},         // ideographic full stop is a dot
      {"a_b.bücher.de", "a_b.bücher.de"},              // not STD3: kept lower-cased
      {"-bücher.de", "-bücher.de"},                    // leading hyphen
      {"a\u200db.cöm", "a\u200db.cöm"},                // joiner outside its context
      {"\xd7\x90\x61.cöm", "\xd7\x90\x61.cöm"},        // right-to-left label ending left-to-right
      {"\xff\xfe.fr", "\xef\xbf\xbd\xef\xbf\xbd.fr"},  // not UTF-8: replacement characters
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << c.in;
  // Names in normal form skip the copy: only those Normalize would give back unchanged qualify.
  for (const std::string& n : std::vector<std::string>{"www.example.com", "a_b-c.fr", "", ".x", std::string(kMaxNameChars, 'x')}) {
    EXPECT_TRUE(IsNormal(n)) << n;
    EXPECT_EQ(Normalize(n), n);
  }
  for (const std::string& n : std::vector<std::string>{"Www.example.com", "x.fr.", " x.fr", "x\tfr", "bücher.de", "a\x7f",
                              std::string(kMaxNameChars + 1, 'x')})
    EXPECT_FALSE(IsNormal(n)) << n;
}

// Published files hold XXH64 (seed 0) of each name: the hashing compiled into the look-up must
// give exactly the library's values, and the reference value of the algorithm.
TEST(HashName, IsTheLibrarysXxh64) {
  EXPECT_EQ(HashName(""), 0xEF46DB3751D8E999ull);
  std::string name;
  for (size_t len = 0; len < 300; ++len) {
    ASSERT_EQ(HashName(name), XXH64(name.data(), name.size(), 0)) << len;
    name.push_back(static_cast<char>('a' + len % 26));
  }
}

TEST(Parents, Cases) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Parents("a.b.c.d"), (V{"a.b.c.d", "b.c.d", "c.d"}));
  EXPECT_EQ(Parents("com"), (V{"com"}));
  EXPECT_EQ(Parents("a.com"), (V{"a.com"}));
  EXPECT_EQ(Parents("a..b"), (V{"a..b", ".b"}));
  EXPECT_EQ(Parents(""), (V{""}));
}

TEST(Query, OverLongNamesAreCappedAndStillMatchTheirParents) {
  std::string name = "cible.fr";
  for (int i = 0; i < 200; ++i) name = "l" + std::to_string(i) + "." + name;
  // The same bound whatever the way in: a raw query, a normalised name, the parents list.
  const std::string n = Normalize(name);
  EXPECT_LE(n.size(), kMaxNameChars);
  EXPECT_TRUE(name.ends_with("." + n));
  EXPECT_EQ(Parents(name).front(), n);
  for (const Query& q : {Query(name), Query::FromNormalized(name)}) {
    EXPECT_LE(q.hashes().size(), 127u);
    std::vector<uint64_t> list{HashName("cible.fr")};
    bool found = false;
    for (uint64_t h : q.hashes()) found = found || Contains(list, h);
    EXPECT_TRUE(found);
  }
  // 10,000 one-letter labels: bounded work, and a single over-long label is cut.
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "a.";
  many += "cible.fr";
  EXPECT_EQ(Parents(many).size(), 123u);
  EXPECT_EQ(Normalize(std::string(400, 'x')), std::string(kMaxNameChars, 'x'));
  EXPECT_EQ(CapName("a.b.c"), "a.b.c");
}

TEST(Contains, UniformSkewedAndDegenerateArrays) {
  std::vector<uint64_t> uniform;
  for (uint64_t i = 1; i <= 10000; ++i) uniform.push_back(i * 1844674407370955ull);
  // Skewed: interpolation alone would crawl; bisection must take over.
  std::vector<uint64_t> skewed;
  for (uint64_t i = 0; i < 5000; ++i) skewed.push_back(i);
  skewed.push_back(UINT64_MAX - 1);
  skewed.push_back(UINT64_MAX);
  for (const auto* a : {&uniform, &skewed}) {
    for (uint64_t v : *a) ASSERT_TRUE(Contains(*a, v)) << v;
    for (uint64_t v : *a)
      if (!std::binary_search(a->begin(), a->end(), v + 1)) {
        ASSERT_FALSE(Contains(*a, v + 1)) << v;
      }
  }
  EXPECT_FALSE(Contains({}, 0));
  std::vector<uint64_t> same(7, 42);
  EXPECT_TRUE(Contains(same, 42));
  EXPECT_FALSE(Contains(same, 41));
  std::vector<uint64_t> unsorted{9, 3, 1ull << 63, 7, 0};
  for (uint64_t v : {0ull, 3ull, 7ull, 9ull, 1ull << 63, ~0ull}) (void)Contains(unsorted, v);  // in bounds
}

TEST(SearchIndex, AnswersLikeTheSortedArrayOnAnyContents) {
  std::mt19937_64 rng(11);
  std::vector<uint64_t> uniform(200'000);
  for (auto& v : uniform) v = rng();
  std::sort(uniform.begin(), uniform.end());
  // Skewed: nearly everything at the bottom (then the top) of one bucket, so the window around
  // the probe misses and the search of the bucket's rest, after (then before) it, must answer.
  std::vector<uint64_t> skewed, topHeavy;
  for (uint64_t i = 0; i < 100'000; ++i) skewed.push_back(i * 3);
  skewed.push_back(UINT64_MAX);
  topHeavy.push_back(0);
  for (uint64_t i = 100'000; i > 0; --i) topHeavy.push_back(UINT64_MAX - i * 3);
  for (const auto* a : {&uniform, &skewed, &topHeavy}) {
    const SearchIndex ix = SearchIndex::Build(*a);
    for (size_t i = 0; i < a->size(); i += 7) {
      const uint64_t v = (*a)[i];
      ASSERT_TRUE(ix.Contains(*a, v)) << i;
      ASSERT_EQ(ix.Contains(*a, v + 1), std::binary_search(a->begin(), a->end(), v + 1)) << i;
      ASSERT_EQ(ix.Contains(*a, v - 1), std::binary_search(a->begin(), a->end(), v - 1)) << i;
    }
    EXPECT_TRUE(ix.Contains(*a, a->back()));
  }
  // Unsorted junk: wrong answers are allowed, reads out of the array are not.
  std::vector<uint64_t> junk(70'000);
  for (auto& v : junk) v = rng();
  const SearchIndex jx = SearchIndex::Build(junk);
  for (int i = 0; i < 10'000; ++i) (void)jx.Contains(junk, rng());
  // Small arrays get no table and answer as before.
  const std::vector<uint64_t> small{1, 5, 9};
  EXPECT_TRUE(SearchIndex::Build(small).Contains(small, 5));
  EXPECT_FALSE(SearchIndex::Build(small).Contains(small, 6));
}

}  // namespace
// Opening a list reads none of its entries, so a large list costs no start-up time and only the
// pages look-ups touch become resident: the table is built over an array that cannot be read.
TEST(SearchIndex, BuildingReadsNothing) {
  constexpr size_t n = 1 << 20;
  const size_t bytes = n * sizeof(uint64_t);
  void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::span<uint64_t> a(static_cast<uint64_t*>(mem), n);
  std::mt19937_64 rng(5);
  for (auto& v : a) v = rng();
  std::sort(a.begin(), a.end());
  ASSERT_EQ(::mprotect(mem, bytes, PROT_NONE), 0);
  const SearchIndex ix = SearchIndex::Build(a);  // would fault on any read
  ASSERT_EQ(::mprotect(mem, bytes, PROT_READ), 0);
  for (size_t i = 0; i < n; i += 4099) {
    EXPECT_TRUE(ix.Contains(a, a[i])) << i;
    EXPECT_EQ(ix.Contains(a, a[i] + 1), std::binary_search(a.begin(), a.end(), a[i] + 1)) << i;
  }
  ::munmap(mem, bytes);
}

}  // namespace velmora::lists
