#include "internal/wfp/wfp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "internal/platform/fwpm.h"
#include "internal/platform/root.h"
#include "internal/platform/testroot.h"

namespace velmora::wfp {
namespace {

namespace fwpm = platform::fwpm;

class WfpTest : public platform::testing::TempRoot {
 protected:
  std::string exe(const std::string& winPath) {
    auto host = platform::HostPath(winPath);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host) << "MZ";
    return winPath;
  }
  std::string self() {
    char b[4096];
    ssize_t n = ::readlink("/proc/self/exe", b, sizeof b - 1);
    return std::string(b, n > 0 ? static_cast<size_t>(n) : 0);
  }
  std::vector<fwpm::Filter> ours() {
    auto s = fwpm::Snapshot();
    EXPECT_TRUE(s);
    return s ? s->filters : std::vector<fwpm::Filter>{};
  }
};

TEST_F(WfpTest, KeysCarryTheIndexInTheirLastBytes) {
  EXPECT_EQ(Key(1), "{6D1A3E52-9C47-4B8E-A1F3-5E20C4000001}");
  EXPECT_EQ(Key(513), "{6D1A3E52-9C47-4B8E-A1F3-5E20C4000201}");
}

TEST_F(WfpTest, DoHPrefixesSplitByFamily) {
  auto [v4, v6] = DoHPrefixes();
  EXPECT_EQ(v4.size(), 34u);
  EXPECT_EQ(v6.size(), 20u);
  EXPECT_EQ(v4.front(), "1.1.1.1");
  EXPECT_EQ(v6.front(), "2606:4700:4700::1111");
}

TEST_F(WfpTest, ApplyCountsAndRemoveAll) {
  struct Case {
    const char* name;
    std::vector<std::string> apps;
    int want;
    const char* err;
  };
  const std::string vpn = exe("C:\\Program Files\\WireGuard\\wireguard.exe");
  const Case cases[] = {
      {"no VPN program", {}, 8, ""},
      {"one VPN program", {vpn}, 10, ""},
      {"a program gone since it was listed is skipped",
       {vpn, "C:\\Program Files\\Outline\\Outline.exe"},
       10,
       "AppID(C:\\Program Files\\Outline\\Outline.exe) : Le fichier spécifié est introuvable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Apply(self(), c.apps);
    EXPECT_EQ(e ? e.Text() : "", c.err);
    auto n = Count();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.want);
    EXPECT_FALSE(Apply(Config{self(), c.apps}).Is(fwpm::kErrAlreadyExists)) << "Apply runs again";
    EXPECT_EQ(*Count(), c.want);
  }
  auto filters = ours();
  ASSERT_EQ(filters.size(), 10u);
  EXPECT_EQ(filters[0].name, "VL bloque DNS 53/853");
  EXPECT_EQ(filters[0].key, Key(256));
  EXPECT_EQ(filters[1].key, Key(258));
  EXPECT_EQ(filters[1].skuid, static_cast<int64_t>(::geteuid())) << "our own image: realised as our uid";
  EXPECT_EQ(filters[4].key, Key(512));
  EXPECT_EQ(filters[4].description, vpn);
  EXPECT_FALSE(filters[4].realised);
  EXPECT_EQ(filters[9].key, Key(513));

  EXPECT_FALSE(RemoveAll());
  EXPECT_EQ(*Count(), 0);
  auto st = fwpm::Snapshot();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->providers.empty() && st->sublayers.empty());
  EXPECT_FALSE(RemoveAll()) << "RemoveAll runs again";
}

TEST_F(WfpTest, ApplyFailsWithoutTheServiceImage) {
  auto e = Apply("C:\\Program Files\\Velmora\\absent.exe", {});
  EXPECT_EQ(e.Text(), "AppID(C:\\Program Files\\Velmora\\absent.exe) : Le fichier spécifié est introuvable.");
  EXPECT_EQ(*Count(), 0);
}

TEST_F(WfpTest, RemoveAllFindsRulesLeftByHandUnderOurKeys) {
  ASSERT_FALSE(Apply(self(), {}));
  // Someone deleted our provider's link on one rule (an older version's leftovers look so).
  auto s = fwpm::Session::Open("x", "");
  ASSERT_TRUE(s);
  fwpm::Filter stray;
  stray.key = Key(270);
  stray.name = "ancienne règle";
  ASSERT_FALSE((*s)->AddFilter(stray));
  EXPECT_FALSE(RemoveAll());
  EXPECT_TRUE(ours().empty());
}

}  // namespace
}  // namespace velmora::wfp
