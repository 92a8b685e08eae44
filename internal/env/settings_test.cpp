#include "internal/env/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/platform/testroot.h"

namespace velmora::env {
namespace {

using platform::Hive;
using platform::RegValue;

class SettingsTest : public platform::testing::TempRoot {
 protected:
  platform::Registry& reg() {
    auto r = platform::OpenRegistry();
    EXPECT_TRUE(r) << r.error().Text();
    return **r;
  }
  void set(std::string_view name, const RegValue& v) {
    ASSERT_TRUE(reg().SetValue(Hive::LocalMachine, kSettingsKey, name, v).ok());
  }
  std::optional<std::string> get(std::string_view name) {
    auto v = reg().GetString(Hive::LocalMachine, kSettingsKey, name);
    if (!v) return std::nullopt;
    return *v;
  }
};

TEST_F(SettingsTest, DefaultServerURLIsAnHttpsOriginWithThePath) {
  std::string d = DefaultServerURL();
  EXPECT_TRUE(d.starts_with("https://")) << d;
  EXPECT_TRUE(d.ends_with("/velmora")) << d;
}

TEST_F(SettingsTest, ServerURLIsTrimmedOrDefaulted) {
  EXPECT_EQ(ServerURL(), DefaultServerURL());  // no key at all
  struct Case {
    RegValue value;
    std::string want;
  } cases[] = {
      {RegValue::String("  https://console.example/velmora//  "), "https://console.example/velmora"},
      {RegValue::String("https://console.example"), "https://console.example"},
      {RegValue::String("\t\xC2\xA0https://c.example/\r\n"), "https://c.example"},
      {RegValue::String("   "), DefaultServerURL()},
      {RegValue::String(" /// "), DefaultServerURL()},
      {RegValue::String("https://c.example /"), "https://c.example"},
      {RegValue::String("https://c.example/ / /\t"), "https://c.example"},
      {RegValue::String("/ /"), DefaultServerURL()},
      {RegValue::String(""), DefaultServerURL()},
      {RegValue::Dword(1), DefaultServerURL()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.str);
    set("ServerURL", c.value);
    EXPECT_EQ(ServerURL(), c.want);
  }
}

TEST(CheckServerURL, SaysWhyAnAddressCannotBeUsed) {
  struct Case {
    const char* url;
    const char* err;  // empty: usable
  } cases[] = {
      {"https://console.example/velmora", ""},
      {"http://127.0.0.1:18080/velmora", ""},
      {"x", "adresse de console sans http:// ni https://"},
      {"ftp://c.example", "adresse de console sans http:// ni https://"},
      {"https:///velmora", "adresse de console sans nom d'hôte"},
      {"https://c.example/a b", "adresse de console avec un blanc ou un caractère de contrôle"},
      {"https://c.ex\x01" "ample", "adresse de console avec un blanc ou un caractère de contrôle"},
  };
  for (const auto& c : cases) {
    auto err = CheckServerURL(c.url);
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.url;
  }
  EXPECT_FALSE(CheckServerURL(DefaultServerURL()));
}

TEST_F(SettingsTest, EnrollCodeLifecycle) {
  EXPECT_EQ(EnrollCode(), "");
  ClearEnrollCode();  // missing value: nothing happens
  set("EnrollCode", RegValue::String(" ABCD-1234\n"));
  EXPECT_EQ(EnrollCode(), "ABCD-1234");
  ClearEnrollCode();
  EXPECT_EQ(EnrollCode(), "");
  EXPECT_FALSE(get("EnrollCode"));
}

TEST_F(SettingsTest, EnrollStatusCreatesTheKey) {
  ASSERT_FALSE(reg().KeyExists(Hive::LocalMachine, kSettingsKey));
  SetEnrollStatus("retry");
  EXPECT_EQ(get("EnrollStatus"), "retry");
  SetEnrollStatus("ok");
  EXPECT_EQ(get("EnrollStatus"), "ok");
}

TEST_F(SettingsTest, ProductCodeIsTrimmed) {
  EXPECT_EQ(ProductCode(), "");
  set("ProductCode", RegValue::String(" {12345678-ABCD-4EF0-9876-0123456789AB} "));
  EXPECT_EQ(ProductCode(), "{12345678-ABCD-4EF0-9876-0123456789AB}");
  set("ProductCode", RegValue::Multi({"{X}"}));
  EXPECT_EQ(ProductCode(), "");
}

TEST_F(SettingsTest, UnreachableRegistryFallsBackSilently) {
  // A machine root that is a file: the registry cannot be opened at all.
  auto file = root_ / "not-a-machine";
  std::ofstream(file) << "x";
  ::setenv("VELMORA_ROOT", file.c_str(), 1);
  EXPECT_EQ(ServerURL(), DefaultServerURL());
  EXPECT_EQ(EnrollCode(), "");
  EXPECT_EQ(ProductCode(), "");
  ClearEnrollCode();
  SetEnrollStatus("ok");
}

}  // namespace
}  // namespace velmora::env
