#include "internal/platform/adapters.h"

#include <cctype>

#include "internal/common/codec.h"
#include "internal/common/crypto.h"
#include "internal/platform/accounts.h"

namespace velmora::platform {

using common::Error;
using common::Result;

namespace {

constexpr std::string_view kNameServer = "NameServer";
constexpr std::string_view kDhcpNameServer = "DhcpNameServer";
constexpr std::string_view kFlushCount = "FlushCount";
constexpr std::string_view kFailWrites = "FailDNSWrites";

std::string connectionKey(std::string_view guid) {
  return std::string(kNetworkClassKey) + "\\" + std::string(guid) + "\\Connection";
}

Result<std::string> newGUID() {
  auto raw = common::RandomBytes(16);
  if (!raw) return raw.error();
  std::string hex = common::HexEncode(*raw);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "{" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20, 12) + "}";
}

}  // namespace

std::string InterfaceKey(std::string_view guid, bool v6) {
  return std::string(v6 ? kTcpip6InterfacesKey : kTcpip4InterfacesKey) + "\\" + std::string(guid);
}

bool IsGUIDText(std::string_view s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

Result<std::vector<Adapter>> ListAdapters(Registry& reg) {
  std::vector<Adapter> out;
  auto keys = reg.SubKeys(Hive::LocalMachine, kNetworkClassKey);
  if (!keys) {
    if (keys.error().Is(kErrRegNotFound)) return out;  // no adapter at all
    return Error::Wrap("cartes réseau", keys.error());
  }
  for (const auto& guid : *keys) {
    if (!IsGUIDText(guid)) continue;
    const std::string conn = connectionKey(guid);
    auto name = reg.GetString(Hive::LocalMachine, conn, "Name");
    if (!name || name->empty()) continue;
    Adapter a{guid, *name, kIfTypeEthernet};
    if (auto t = reg.GetDword(Hive::LocalMachine, conn, "IfType")) a.ifType = *t;
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::vector<Adapter>> ListAdapters() {
  auto reg = OpenRegistry();
  if (!reg) return reg.error();
  return ListAdapters(**reg);
}

Error SetInterfaceDNS(Registry& reg, std::string_view guid, std::string_view servers, bool v6) {
  if (!IsGUIDText(guid)) return kErrNoInterface;
  const std::string key = InterfaceKey(guid, v6);
  if (!reg.KeyExists(Hive::LocalMachine, key)) return kErrNoInterface;
  if (auto f = reg.GetDword(Hive::LocalMachine, connectionKey(guid), kFailWrites); f && *f != 0)
    return kErrAccessDenied;
  return reg.SetString(Hive::LocalMachine, key, kNameServer, servers);
}

Error SetInterfaceDNS(std::string_view guid, std::string_view servers, bool v6) {
  auto reg = OpenRegistry();
  if (!reg) return reg.error();
  return SetInterfaceDNS(**reg, guid, servers, v6);
}

void FlushResolverCache(Registry& reg) {
  uint32_t n = 0;
  if (auto cur = reg.GetDword(Hive::LocalMachine, kNetworkClassKey, kFlushCount)) n = *cur;
  (void)reg.SetDword(Hive::LocalMachine, kNetworkClassKey, kFlushCount, n + 1);
}

void FlushResolverCache() {
  if (auto reg = OpenRegistry()) FlushResolverCache(**reg);
}

Error SetAdapterWritesFail(Registry& reg, std::string_view guid, bool fail) {
  if (!IsGUIDText(guid)) return kErrNoInterface;
  const std::string conn = connectionKey(guid);
  if (!reg.KeyExists(Hive::LocalMachine, conn)) return kErrNoInterface;
  return reg.SetDword(Hive::LocalMachine, conn, kFailWrites, fail ? 1 : 0);
}

uint32_t FlushCount(Registry& reg) {
  auto n = reg.GetDword(Hive::LocalMachine, kNetworkClassKey, kFlushCount);
  return n ? *n : 0;
}

Result<Adapter> AddAdapter(Registry& reg, std::string_view friendlyName, uint32_t ifType,
                           std::optional<std::string> dhcpNameServer) {
  if (friendlyName.empty()) return Error::New("carte réseau : nom vide");
  auto guid = newGUID();
  if (!guid) return guid.error();
  const std::string conn = connectionKey(*guid);
  if (auto e = reg.SetString(Hive::LocalMachine, conn, "Name", friendlyName)) return e;
  if (auto e = reg.SetDword(Hive::LocalMachine, conn, "IfType", ifType)) return e;
  for (bool v6 : {false, true})
    if (auto e = reg.SetString(Hive::LocalMachine, InterfaceKey(*guid, v6), kNameServer, "")) return e;
  if (dhcpNameServer)
    if (auto e =
            reg.SetString(Hive::LocalMachine, InterfaceKey(*guid, false), kDhcpNameServer, *dhcpNameServer))
      return e;
  return Adapter{*guid, std::string(friendlyName), ifType};
}

}  // namespace velmora::platform
