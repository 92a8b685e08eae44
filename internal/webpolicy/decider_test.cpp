#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/lists/writer.h"
#include "internal/webpolicy/webpolicy.h"

namespace velmora::webpolicy {
namespace {

namespace fs = std::filesystem;
using dnsfilter::Action;
using dnsfilter::Decision;

Decision allow(std::string reason) {
  return {Action::Allow, "", "", std::move(reason)};
}
Decision block(std::string category, std::string reason) {
  return {Action::Block, "", std::move(category), std::move(reason)};
}
Decision rewrite(std::string target) {
  return {Action::Rewrite, std::move(target), "", "safesearch"};
}

// Lists on disk: "doh", "chat_inconnus", "adult" and the school list "ecole".
class DeciderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "webpolicy-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    write("doh.vll", {"doh.ecole.fr"});
    write("chat_inconnus.vll", {"tchat.fr"});
    write("adult.vll", {"adulte.fr", "cours-adulte.fr"});
    write("ecole.vll",
          {"ecole.fr", "école-en-ligne.fr", "cours-adulte.fr", "bloque-ecole.fr", "www.google.fr"});
    auto s = lists::Open(dir_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    set_ = std::move(s).value();
  }
  void TearDown() override {
    set_.Close();
    fs::remove_all(dir_);
  }
  void write(const char* name, std::vector<std::string> names) {
    ASSERT_TRUE(lists::WriteVll(names, dir_ / name).ok());
  }

  fs::path dir_;
  lists::Set set_;
};

policy::Child parentRules() {
  policy::Child c;
  c.childId = "enfant-1";
  c.web.allowDomains = {"permis.fr"};
  c.web.blockDomains = {"bloque-ecole.fr"};
  c.web.blockedCategories = {"adult"};
  c.web.safesearch = true;
  c.web.youtube = "strict";
  return c;
}

struct Case {
  const char* name;
  Decision want;
};

void check(const Decider& d, bool homework, const lists::Set* set, const policy::Child& rules,
           std::initializer_list<Case> cases) {
  for (const auto& k : cases) EXPECT_EQ(d.Decide(homework, k.name, set, rules), k.want) << k.name;
}

TEST_F(DeciderTest, HomeworkKeepsOnlySchoolInfrastructureAndConsole) {
  const Decider d{"console.velmora.test"};
  check(d, true, &set_, parentRules(),
        {
            {"permis.fr", block("", "whitelist")},  // the parent's allowed sites are set aside
            {"ecole.fr", allow("ecole")},
            {"WWW.Ecole.FR.", allow("ecole")},
            {"xn--cole-en-ligne-9gb.fr", allow("ecole")},
            {"cours-adulte.fr", allow("ecole")},
            {"console.velmora.test", allow("allow_domains")},
            {"api.console.velmora.test", allow("allow_domains")},
            {"www.msftconnecttest.com", allow("allow_domains")},
            {"ctldl.windowsupdate.com", allow("allow_domains")},
            {"bloque-ecole.fr", block("", "block_domains")},  // the school list never lifts these
            {"doh.ecole.fr", block("doh", "always")},
            {"dns.google", block("doh", "always")},
            {"tchat.fr", block("chat_inconnus", "always")},
            {"www.youtube.com", block("", "whitelist")},
            // Lifted by the school list as it stands, without safe search.
            {"www.google.fr", allow("ecole")},
            {"", allow("")},
        });
}

TEST_F(DeciderTest, HomeworkWithoutSchoolList) {
  fs::remove(dir_ / "ecole.vll");
  auto noSchool = lists::Open(dir_);
  ASSERT_TRUE(noSchool.ok()) << noSchool.error().Text();
  const Decider d{"console.velmora.test"};
  for (const lists::Set* s :
       {static_cast<const lists::Set*>(&*noSchool), static_cast<const lists::Set*>(nullptr)}) {
    check(d, true, s, parentRules(),
          {
              {"ecole.fr", block("", "whitelist")},
              {"console.velmora.test", allow("allow_domains")},
              {"msftncsi.com", allow("allow_domains")},
              {"dns.google", block("doh", "always")},
          });
  }
}

TEST_F(DeciderTest, ParentsWhitelistMode) {
  policy::Child c = parentRules();
  c.web.whitelistMode = true;
  const Decider d{"console.velmora.test"};
  check(d, false, &set_, c,
        {
            {"permis.fr", allow("allow_domains")},
            {"www.permis.fr", allow("allow_domains")},
            {"autre.fr", block("", "whitelist")},
            {"ecole.fr", allow("ecole")},
            {"console.velmora.test", allow("allow_domains")},
            {"update.microsoft.com", allow("allow_domains")},
        });
  // In homework mode the same child loses its allowed sites.
  check(d, true, &set_, c, {{"permis.fr", block("", "whitelist")}});
}

TEST_F(DeciderTest, CategoryBlocksAndTheSchoolList) {
  const Decider d{"console.velmora.test"};
  check(d, false, &set_, parentRules(),
        {
            {"adulte.fr", block("adult", "category")},
            {"cours-adulte.fr", allow("ecole")},
            {"bloque-ecole.fr", block("", "block_domains")},
            {"ecole.fr", allow("")},
            {"permis.fr", allow("allow_domains")},
            {"www.google.fr", rewrite("forcesafesearch.google.com")},
            {"www.youtube.com", rewrite("restrict.youtube.com")},
            // Outside whitelist mode the console is an ordinary name.
            {"console.velmora.test", allow("")},
        });
}

TEST_F(DeciderTest, NoConsoleHostMeansNoConsoleException) {
  const Decider d{""};
  check(d, true, &set_, parentRules(), {{"console.velmora.test", block("", "whitelist")}});
}

TEST_F(DeciderTest, CallersRulesAreNotModified) {
  const policy::Child before = parentRules();
  policy::Child c = before;
  const Decider d{"console.velmora.test"};
  (void)d.Decide(true, "permis.fr", &set_, c);
  c.web.whitelistMode = true;
  (void)d.Decide(false, "permis.fr", &set_, c);
  c.web.whitelistMode = false;
  EXPECT_EQ(c, before);
}

TEST(IsInfra, ConsoleHostAndInfrastructure) {
  const Decider d{"console.velmora.fr"};
  struct {
    const char* name;
    bool want;
  } cases[] = {
      {"console.velmora.fr", true}, {"api.console.velmora.fr", true},  {"xconsole.velmora.fr", false},
      {"velmora.fr", false},        {"www.msftconnecttest.com", true}, {"windowsupdate.com", true},
      {"wdcp.microsoft.com", true}, {"microsoft.com", false},          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(d.IsInfra(c.name), c.want) << c.name;
  EXPECT_FALSE(Decider{""}.IsInfra(""));
  EXPECT_FALSE(Decider{""}.IsInfra("console.velmora.fr"));
}

TEST(HostOf, Cases) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://Console.Velmora.FR:8443/api", "console.velmora.fr"},
      {"https://console.velmora.fr", "console.velmora.fr"},
      {"https://console.velmora.fr?x=1#y", "console.velmora.fr"},
      {"https://console.velmora.fr:/", "console.velmora.fr"},
      {"http://[::1]:8080/", "::1"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"https://moi:secret@console.velmora.fr/", "console.velmora.fr"},
      {"//console.velmora.fr/x", "console.velmora.fr"},
      {"console.velmora.fr", ""},
      {"console.velmora.fr:8443", ""},
      {"127.0.0.1:8080", ""},
      {"https://console.velmora.fr:port/", ""},
      {"https://[::1/", ""},
      {"https://console velmora.fr/", ""},
      {"https://console.velmora.fr\n/", ""},
      {"https://", ""},
      {"https:///chemin", ""},
      {"://console.velmora.fr", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostOf(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmora::webpolicy
