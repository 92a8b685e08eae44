#include "internal/wfp/wfp.h"

#include <cstdio>

#include "internal/common/json.h"
#include "internal/platform/fwpm.h"

namespace velmora::wfp {

using common::Error;
using platform::fwpm::Action;
using platform::fwpm::Condition;
using platform::fwpm::Filter;
using platform::fwpm::Layer;
using platform::fwpm::Session;

namespace {

constexpr const char* kName = "Velmora";
constexpr const char* kDescription = "Protection Velmora";
constexpr uint16_t kSublayerWeight = 65535;

Error removeAll(Session& s) {
  if (auto list = s.Filters(Key(kProviderIndex))) {
    for (const auto& f : *list) (void)s.DeleteFilter(f.key);
  }
  for (uint32_t i = 256; i <= 271; ++i) (void)s.DeleteFilter(Key(i));
  (void)s.DeleteSublayer(Key(kSublayerIndex));
  (void)s.DeleteProvider(Key(kProviderIndex));
  return {};
}

Filter rule(uint32_t index, const char* name, Layer layer, Action action, uint8_t weight,
            std::vector<Condition> conditions) {
  Filter f;
  f.key = Key(index);
  f.name = name;
  f.providerKey = Key(kProviderIndex);
  f.sublayerKey = Key(kSublayerIndex);
  f.layer = layer;
  f.action = action;
  f.weight = weight;
  f.persistent = true;
  f.conditions = std::move(conditions);
  return f;
}

std::string quote(const std::string& s) {
  return common::Json(s).dump();
}

}  // namespace

std::string Key(uint32_t index) {
  char tail[8];
  std::snprintf(tail, sizeof tail, "%06X", index & 0xFFFFFFu);
  return std::string("{6D1A3E52-9C47-4B8E-A1F3-5E20C4") + tail + "}";
}

Error Apply(const std::string& self, const std::vector<std::string>& blockApps) {
  auto session = Session::Open(kName, kDescription);
  if (!session) return Error::Wrap("session WFP", session.error());
  Session& s = **session;
  (void)removeAll(s);
  if (auto e = s.AddProvider({Key(kProviderIndex), kName, kDescription, true}))
    return Error::Wrap("AddProvider", e);
  if (auto e = s.AddSublayer(
          {Key(kSublayerIndex), kName, kDescription, Key(kProviderIndex), kSublayerWeight, true}))
    return Error::Wrap("AddSublayer", e);
  auto selfID = platform::fwpm::AppIdFromFileName(self);
  if (!selfID) return Error::Wrap("AppID(" + self + ")", selfID.error());

  std::vector<Error> errs;
  // Application identifiers once, not once per layer.
  std::vector<std::pair<std::string, std::string>> apps;  // path, id
  for (size_t k = 0; k < blockApps.size() && k < kMaxBlockApps; ++k) {
    auto id = platform::fwpm::AppIdFromFileName(blockApps[k]);
    if (!id) {
      errs.push_back(Error::Wrap("AppID(" + blockApps[k] + ")", id.error()));
      apps.emplace_back(blockApps[k], std::string());
    } else {
      apps.emplace_back(blockApps[k], *id);
    }
  }
  const auto [doh4, doh6] = DoHPrefixes();
  auto add = [&](const Filter& f) {
    if (auto e = s.AddFilter(f)) errs.push_back(Error::Wrap("règle " + quote(f.name), e));
  };
  for (uint32_t fam = 0; fam < 2; ++fam) {
    const Layer layer = fam == 0 ? Layer::ConnectV4 : Layer::ConnectV6;
    const std::vector<Condition> dns = {Condition::Port(53), Condition::Port(853)};
    add(rule(256 + fam, "VL bloque DNS 53/853", layer, Action::Block, 10, dns));
    auto selfConds = dns;
    selfConds.push_back(Condition::App(*selfID));
    add(rule(258 + fam, "VL autorise DNS pour le service", layer, Action::Permit, 20, selfConds));
    auto local = dns;
    local.push_back(Condition::Address(fam == 0 ? "127.0.0.0/8" : "::1/128"));
    add(rule(260 + fam, "VL autorise DNS local", layer, Action::Permit, 20, local));
    std::vector<Condition> doh = {Condition::Port(443)};
    for (const auto& a : fam == 0 ? doh4 : doh6) doh.push_back(Condition::Address(a));
    add(rule(262 + fam, "VL bloque DoH 443", layer, Action::Block, 10, doh));
    for (size_t k = 0; k < apps.size(); ++k) {
      if (apps[k].second.empty()) continue;
      Filter f = rule(512 + 2 * static_cast<uint32_t>(k) + fam, "VL bloque VPN/proxy", layer, Action::Block,
                      15, {Condition::App(apps[k].second)});
      f.description = apps[k].first;
      add(f);
    }
  }
  if (errs.empty()) return {};
  return Error::Join(errs);
}

Error Apply(const Config& c) {
  return Apply(c.Self, c.BlockApps);
}

Error RemoveAll() {
  auto session = Session::Open(kName, kDescription);
  if (!session) return Error::Wrap("session WFP", session.error());
  return removeAll(**session);
}

common::Result<int> Count() {
  auto session = Session::Open(kName, kDescription);
  if (!session) return Error::Wrap("session WFP", session.error());
  auto list = (*session)->Filters(Key(kProviderIndex));
  if (!list) return list.error();
  return static_cast<int>(list->size());
}

}  // namespace velmora::wfp
