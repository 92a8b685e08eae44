#include "internal/netcfg/manager.h"

#include "internal/common/json.h"
#include "internal/platform/adapters.h"

namespace velmora::netcfg {

using common::Error;
using platform::Hive;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNameServer = "NameServer";
constexpr auto kRetryAfter = 5min;

std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view loopback(bool v6) {
  return v6 ? "::1" : "127.0.0.1";
}

std::string backupName(std::string_view guid, bool v6) {
  return std::string(guid) + (v6 ? "|6" : "|4");
}

// The adapter's current "NameServer" for one family; nullopt when it has no key for it.
std::optional<std::string> current(platform::Registry& reg, std::string_view guid, bool v6) {
  const std::string key = platform::InterfaceKey(guid, v6);
  if (!reg.KeyExists(Hive::LocalMachine, key)) return std::nullopt;
  auto v = reg.GetString(Hive::LocalMachine, key, kNameServer);
  if (!v) return std::string();  // missing or unreadable: automatic
  return std::string(trim(*v));
}

std::string quoteText(std::string_view s) {
  return common::Json(std::string(s)).dump();
}

}  // namespace

std::string Change::Text() const {
  return Adapter + (V6 ? " IPv6" : " IPv4") + " : " + quoteText(Previous);
}

Error setDNS(platform::Registry& reg, std::string_view guid, std::string_view servers, bool v6) {
  return platform::SetInterfaceDNS(reg, guid, servers, v6);
}

void FlushDNSCache(platform::Registry& reg) {
  platform::FlushResolverCache(reg);
}
void FlushDNSCache() {
  platform::FlushResolverCache();
}

Error Restore(platform::Registry& reg, AdapterSource& adapters) {
  std::vector<Error> errs;
  std::map<std::string, std::string> saved;
  const bool opened = reg.KeyExists(Hive::LocalMachine, kBackupKey);
  if (opened) {
    if (auto names = reg.ValueNames(Hive::LocalMachine, kBackupKey)) {
      for (const auto& n : *names)
        if (auto v = reg.GetString(Hive::LocalMachine, kBackupKey, n)) saved[n] = *v;
    }
  }
  std::vector<std::string> givenBack;
  auto list = adapters.List();
  if (!list) {
    errs.push_back(list.error());
  } else {
    for (const auto& a : *list) {
      for (bool v6 : {false, true}) {
        auto cur = current(reg, a.name, v6);
        if (!cur) continue;
        const std::string name = backupName(a.name, v6);
        auto it = saved.find(name);
        std::string value;
        if (it != saved.end()) {
          value = it->second;
        } else if (*cur != loopback(v6)) {
          continue;  // never switched by us: left alone
        }
        if (auto e = setDNS(reg, a.name, value, v6)) {
          errs.push_back(Error::Wrap("carte " + a.name, e));
        } else if (it != saved.end()) {
          givenBack.push_back(name);
        }
      }
    }
  }
  // Only the values given back go: a value whose write failed (or whose adapter is away for
  // now) still holds the only copy of the original servers.
  if (opened) {
    for (const auto& n : givenBack) (void)reg.DeleteValue(Hive::LocalMachine, kBackupKey, n);
    auto left = reg.ValueNames(Hive::LocalMachine, kBackupKey);
    if (left && left->empty()) (void)reg.DeleteKey(Hive::LocalMachine, kBackupKey);
  }
  FlushDNSCache(reg);
  if (errs.empty()) return {};
  return Error::Join(errs);
}

Manager::Manager(std::shared_ptr<platform::Registry> reg, std::shared_ptr<AdapterSource> adapters,
                 const common::MonoClock& mono)
    : reg_(std::move(reg)), adapters_(std::move(adapters)), mono_(mono) {}

Manager::~Manager() {
  Stop();
}

common::Logger& Manager::log() {
  if (!Log) Log = common::Logger::Discard();
  return *Log;
}

int Manager::Enforce(std::string_view reason) {
  std::lock_guard pass(passMu_);
  auto list = adapters_->List();
  if (!list) {
    log().Warn("liste des cartes", {{"erreur", list.error()}});
    return 0;
  }
  bool armed;
  {
    std::lock_guard l(mu_);
    armed = armed_;
  }
  int changed = 0;
  auto& reg = *reg_;
  for (const auto& a : *list) {
    for (bool v6 : {false, true}) {
      auto cur = current(reg, a.name, v6);
      if (!cur || *cur == loopback(v6)) continue;
      const std::string name = backupName(a.name, v6);
      {
        std::lock_guard l(mu_);
        auto it = failedAt_.find(name);
        if (it != failedAt_.end() && mono_.Now() - it->second < kRetryAfter) continue;
      }
      auto failed = [&](const Error& e) {
        log().Warn("DNS non appliqué", {{"carte", a.friendlyName}, {"ipv6", v6}, {"erreur", e}});
        std::lock_guard l(mu_);
        failedAt_[name] = mono_.Now();
      };
      // The backup is written once, before the first switch; an adapter whose backup cannot be
      // committed is not switched, or its original servers would be lost.
      auto have = reg.GetValue(Hive::LocalMachine, kBackupKey, name);
      if (!have) {
        if (!have.error().Is(platform::kErrRegNotFound)) {
          failed(Error::Wrap("copie de sauvegarde", have.error()));
          continue;
        }
        const std::string saved = *cur == loopback(v6) ? std::string() : *cur;
        if (auto e = reg.SetString(Hive::LocalMachine, kBackupKey, name, saved)) {
          failed(Error::Wrap("copie de sauvegarde", e));
          continue;
        }
      }
      if (auto e = setDNS(reg, a.name, loopback(v6), v6)) {
        failed(e);
        continue;
      }
      log().Info("DNS forcé", {{"raison", reason}, {"carte", a.friendlyName}, {"ipv6", v6}, {"avant", *cur}});
      if (armed && OnChange) OnChange(Change{a.friendlyName, v6, *cur});
      ++changed;
    }
  }
  if (changed > 0) FlushDNSCache(reg);
  return changed;
}

void Manager::Start() {
  Enforce("démarrage");
  std::lock_guard l(mu_);
  armed_ = true;
  if (watcher_.joinable()) return;
  watcher_ = std::jthread([this](std::stop_token st) { watch(st); });
}

void Manager::Stop() {
  std::jthread w;
  {
    std::lock_guard l(mu_);
    w = std::move(watcher_);
  }
  if (w.joinable()) {
    w.request_stop();
    w.join();
  }
}

void Manager::watch(std::stop_token st) {
  // The model notifies per key subtree: the IPv4 interfaces are waited on in short slices and
  // the IPv6 ones compared between slices, which stands for one wait on both keys.
  const std::string keys[2] = {std::string(platform::kTcpip4InterfacesKey),
                               std::string(platform::kTcpip6InterfacesKey)};
  uint64_t seen[2] = {0, 0};
  bool watched[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    auto c = reg_->ChangeCounter(Hive::LocalMachine, keys[i]);
    if (!c) {
      log().Warn("surveillance du registre", {{"clé", keys[i]}, {"erreur", c.error()}});
      continue;
    }
    seen[i] = *c;
    watched[i] = true;
  }
  constexpr auto kSlice = 250ms;
  while (!st.stop_requested()) {
    bool notified = false;
    auto waited = 0ms;
    while (!notified && waited < Poll && !st.stop_requested()) {
      const auto slice = std::min<std::chrono::milliseconds>(kSlice, Poll - waited);
      if (watched[0]) {
        auto c = reg_->WaitChange(Hive::LocalMachine, keys[0], seen[0], slice, st);
        if (c && *c != seen[0]) notified = true;
        if (!c) std::this_thread::sleep_for(slice);
      } else {
        std::this_thread::sleep_for(slice);
      }
      waited += slice;
      if (watched[1]) {
        auto c = reg_->ChangeCounter(Hive::LocalMachine, keys[1]);
        if (c && *c != seen[1]) notified = true;
      }
    }
    if (st.stop_requested()) break;
    if (notified) {
      // Let a burst of writes settle, then take the counters before the pass so that the
      // pass's own writes wake the loop once more at most.
      std::this_thread::sleep_for(Settle);
      for (int i = 0; i < 2; ++i)
        if (watched[i])
          if (auto c = reg_->ChangeCounter(Hive::LocalMachine, keys[i])) seen[i] = *c;
      Enforce("notification du registre");
    } else {
      Enforce("sondage");
    }
  }
}

}  // namespace velmora::netcfg
