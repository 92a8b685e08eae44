// Store checkout and payment hosts: a visit is worth telling the parent because the child may be
// about to spend money. Only hosts that serve purchases are listed, not the stores' whole sites,
// so that reading a game's page does not raise an alert.
#include <string>
#include <string_view>
#include <vector>

#include "internal/alerts/alerts.h"
#include "internal/domainset/domainset.h"

namespace velmora::alerts {

const std::vector<std::string_view>& PurchaseDomains() {
  static const std::vector<std::string_view> hosts = {
      // Steam
      "store.steampowered.com",
      "checkout.steampowered.com",
      // Epic Games
      "store.epicgames.com",
      "payment-website-pci.ol.epicgames.com",
      // Microsoft and Xbox
      "purchase.mp.microsoft.com",
      "buynow.production.store-web.dynamics.com",
      // PlayStation
      "store.playstation.com",
      "checkout.playstation.com",
      // Roblox
      "billing.roblox.com",
      // Supercell
      "store.supercell.com",
      // Riot Games
      "pay.riotgames.com",
      // Ubisoft
      "store.ubisoft.com",
      // Blizzard
      "shop.battle.net",
      // Minecraft and Mojang
      "shop.minecraft.net",
      "store.mojang.com",
      // Garena
      "shop.garena.sg",
      // Fortnite currency
      "vbucks.com",
      // Xsolla
      "secure.xsolla.com",
      "pay.xsolla.com",
      // Paymentwall
      "api.paymentwall.com",
      "wallapi.com",
      // paysafecard
      "paysafecard.com",
      // Neosurf
      "neosurf.com",
      // game-credit recharge
      "codashop.com",
      "seagm.com",
  };
  return hosts;
}

bool IsPurchaseDomain(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  // Compared in place, ASCII case ignored: this runs on every name the PC resolves.
  static const domainset::DomainSet hosts(PurchaseDomains());
  return hosts.Covers(name);
}

}  // namespace velmora::alerts
