/*
 * Checks Decide against small lists written to a temporary folder, opened once and shared by the
 * tests. Each test builds a child's web rules, then check compares the whole Decision for a table
 * of names: action, target, category and reason. The reason shows which rule answered, so the
 * tables also pin the order of the rules.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "internal/dnsfilter/dnsfilter.h"
#include "internal/lists/lists.h"
#include "internal/lists/writer.h"
#include "internal/policy/policy.h"

namespace velmora::dnsfilter {
namespace {

namespace fs = std::filesystem;

// Lists on disk for the whole suite: the fixed ones and two categories that overlap.
class DecideTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps two test runs at the same time on one machine from sharing a folder.
    dir = fs::temp_directory_path() / ("dnsfilter-decide-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto write = [](const char* name, std::vector<std::string> names) {
      // WriteVll returns an error that tests false on success. The file's stem is the name that
      // Decide and blockedCategories use for the list.
      ASSERT_FALSE(lists::WriteVll(names, dir / (std::string(name) + ".vll")));
    };
    write("doh", {"doh.example"});
    write("chat_inconnus", {"strangers.example"});
    // both.example is also in games, which lets a test see which category wins; allowed.example is
    // here to be overruled by the child's allowed domains.
    write("adult", {"adult.example", "both.example", "allowed.example"});
    write("games", {"games.example", "both.example"});
    write("ecole", {"school.example"});
    auto s = lists::Open(dir);
    ASSERT_TRUE(s) << s.error().Text();
    set = std::make_unique<lists::Set>(std::move(*s));
  }
  static void TearDownTestSuite() {
    set.reset();
    fs::remove_all(dir);
  }

  static inline fs::path dir;
  static inline std::unique_ptr<lists::Set> set;
};

policy::Child child(std::function<void(policy::Web&)> f) {
  policy::Child c;
  f(c.web);
  return c;
}

struct Case {
  const char* name;
  Decision want;
};

Decision allow(const char* reason = "") {
  return {Action::Allow, "", "", reason};
}
Decision block(const char* cat, const char* reason) {
  return {Action::Block, "", cat, reason};
}
// Decide gives the reason safesearch for YouTube targets as well, so one helper serves both.
Decision rewrite(const char* target) {
  return {Action::Rewrite, target, "", "safesearch"};
}

void check(const std::vector<Case>& cases, const lists::Set* s, const policy::Child& c) {
  for (const auto& k : cases) EXPECT_EQ(Decide(k.name, s, c), k.want) << k.name;
}

TEST_F(DecideTest, NoCurrentChildOnlyBlocksTheAlwaysRows) {
  const policy::Child none;
  // adult.example is in a list, but this child blocks no categories. The empty name returns the
  // default Decision before any list is asked.
  check(
      {
          {"dns.google", block("doh", "always")},
          {"x.Cloudflare-DNS.com.", block("doh", "always")},
          {"use-application-dns.net", block("doh", "always")},
          {"a.doh.example", block("doh", "always")},
          {"strangers.example", block("chat_inconnus", "always")},
          {"adult.example", allow()},
          {"www.google.fr", allow()},
          {"www.youtube.com", allow()},
          {"", allow()},
          {"  ...", allow()},
      },
      set.get(), none);
  // Without lists only the built-in endpoints remain.
  check({{"a.doh.example", allow()}, {"dns.google", block("doh", "always")}}, nullptr, none);
}

TEST_F(DecideTest, RuleOrder) {
  const auto c = child([](policy::Web& w) {
    // dns.google and strangers.example are allowed here to show that the always rules come first;
    // both-lists.example is also blocked below to show that allowing wins.
    w.allowDomains = {"allowed.example", "dns.google", "strangers.example", "both-lists.example"};
    w.blockDomains = {"blocked.example", "both-lists.example", "com"};
    // games stands before adult, so both.example, found in both lists, is blocked as games;
    // missing names no list and is passed over.
    w.blockedCategories = {"games", "missing", "adult"};
  });
  check(
      {
          {"allowed.example", allow("allow_domains")},      // allowed beats a category
          {"sub.allowed.example", allow("allow_domains")},  // and covers subdomains
          {"both-lists.example", allow("allow_domains")},   // allowed beats blocked
          {"dns.google", block("doh", "always")},           // encrypted DNS beats allowed
          {"strangers.example", block("chat_inconnus", "always")},
          {"x.blocked.example", block("", "block_domains")},
          {"com", block("", "block_domains")},           // a single label matches itself
          {"other.com", allow()},                        // and nothing below it
          {"both.example", block("games", "category")},  // the child's order, not the files'
          {"adult.example", block("adult", "category")},
          {"school.example", allow()},
      },
      set.get(), c);

  const auto wl = child([](policy::Web& w) {
    w.whitelistMode = true;
    w.allowDomains = {"allowed.example"};
    w.blockedCategories = {"adult"};
  });
  // adult.example is blocked as whitelist, not category, since whitelist mode returns before the
  // categories are looked up.
  check(
      {
          {"allowed.example", allow("allow_domains")},
          {"adult.example", block("", "whitelist")},
          {"anything.example", block("", "whitelist")},
      },
      set.get(), wl);
}

TEST_F(DecideTest, SafeSearchAndYouTube) {
  const auto ss = child([](policy::Web& w) {
    w.safesearch = true;
    w.allowDomains = {"google.fr"};
  });
  check(
      {
          {"www.google.fr", rewrite("forcesafesearch.google.com")},  // even on an allowed domain
          {"www.google.com", rewrite("forcesafesearch.google.com")},
          {"www.google.co.uk", rewrite("forcesafesearch.google.com")},
          {"www.google.com.br", rewrite("forcesafesearch.google.com")},
          {"google.fr", allow("allow_domains")},
          {"www.google.info", allow()},
          {"www.google.xyz.uk", allow()},
          {"www.google.co.uk.evil", allow()},
          {"www.google", allow()},
          {"www.bing.com", rewrite("strict.bing.com")},
          {"duckduckgo.com", rewrite("safe.duckduckgo.com")},
          {"www.youtube.com", allow()},
      },
      set.get(), ss);

  for (const char* mode : {"off", ""}) {
    const auto c = child([&](policy::Web& w) { w.youtube = mode; });
    check({{"www.youtube.com", allow()}, {"m.youtube.com", allow()}}, set.get(), c);
  }
  const auto strict = child([](policy::Web& w) {
    w.youtube = "strict";
    w.allowDomains = {"youtube.com"};
  });
  check(
      {
          {"www.youtube.com", rewrite("restrict.youtube.com")},
          {"youtubei.googleapis.com", rewrite("restrict.youtube.com")},
          {"music.youtube.com", allow("allow_domains")},
      },
      set.get(), strict);
  const auto moderate = child([](policy::Web& w) { w.youtube = "moderate"; });
  check({{"m.youtube.com", rewrite("restrictmoderate.youtube.com")}}, set.get(), moderate);
}

TEST_F(DecideTest, InternationalNamesMatchInEitherForm) {
  const auto c = child([](policy::Web& w) {
    // Whitelist mode turns a name that fails to match into a block. xn--cole-9oa is the Punycode
    // form of école; ecole without the accent is a different name.
    w.whitelistMode = true;
    w.allowDomains = {"École.example"};
  });
  check(
      {
          {"xn--cole-9oa.example", allow("allow_domains")},
          {"www.école.example", allow("allow_domains")},
          {"ecole.example", block("", "whitelist")},
      },
      set.get(), c);
}

}  // namespace
}  // namespace velmora::dnsfilter
