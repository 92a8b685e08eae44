#include "internal/platform/adapters.h"

#include <gtest/gtest.h>

#include "internal/platform/testroot.h"

namespace velmora::platform {
namespace {

class AdaptersTest : public testing::TempRegistry {};

TEST_F(AdaptersTest, AddListAndDNSValuesWhereWindowsKeepsThem) {
  auto eth = AddAdapter(*reg_, "Ethernet", kIfTypeEthernet, "192.0.2.53");
  ASSERT_TRUE(eth) << eth.error().Text();
  auto tun = AddAdapter(*reg_, "VPN", kIfTypeTunnel, std::nullopt);
  ASSERT_TRUE(tun);
  EXPECT_TRUE(IsGUIDText(eth->name));
  EXPECT_NE(eth->name, tun->name);

  auto all = ListAdapters(*reg_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], *eth);
  EXPECT_EQ((*all)[1].ifType, kIfTypeTunnel);

  const std::string k4 = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + eth->name;
  EXPECT_EQ(reg_->GetString(Hive::LocalMachine, k4, "DhcpNameServer").value(), "192.0.2.53");
  EXPECT_EQ(reg_->GetString(Hive::LocalMachine, k4, "NameServer").value(), "");

  ASSERT_FALSE(SetInterfaceDNS(*reg_, eth->name, "::1", true));
  EXPECT_EQ(reg_->GetString(Hive::LocalMachine, InterfaceKey(eth->name, true), "NameServer").value(), "::1");
}

TEST_F(AdaptersTest, SetDNSOnUnknownInterfaceFails) {
  EXPECT_TRUE(SetInterfaceDNS(*reg_, "{00000000-0000-0000-0000-000000000000}", "127.0.0.1", false)
                  .Is(kErrNoInterface));
  EXPECT_TRUE(SetInterfaceDNS(*reg_, "..\\..\\SOFTWARE", "127.0.0.1", false).Is(kErrNoInterface));
}

TEST_F(AdaptersTest, DamagedEntriesAreLeftOut) {
  ASSERT_FALSE(reg_->SetString(Hive::LocalMachine, std::string(kNetworkClassKey) + "\\not-a-guid\\Connection",
                               "Name", "X"));
  ASSERT_FALSE(reg_->CreateKey(Hive::LocalMachine,
                               std::string(kNetworkClassKey) + "\\{11111111-2222-3333-4444-555555555555}"));
  auto all = ListAdapters(*reg_);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST(GUIDText, Forms) {
  EXPECT_TRUE(IsGUIDText("{4D36E972-E325-11CE-BFC1-08002be10318}"));
  for (const char* bad : {"", "4D36E972-E325-11CE-BFC1-08002BE10318", "{4D36E972-E325-11CE-BFC1-08002BE1031}",
                          "{4D36E972xE325-11CE-BFC1-08002BE10318}", "{4D36E972-E325-11CE-BFC1-08002BE1031G}"})
    EXPECT_FALSE(IsGUIDText(bad)) << bad;
}

}  // namespace
}  // namespace velmora::platform
