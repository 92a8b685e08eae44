/*
 * Starts, repairs and stops the local DNS servers, and keeps firewall rules and adapter settings
 * in step with them. Protect brings the servers up before it touches the firewall or the adapters.
 * If the IPv4 server cannot start, it goes through Unavailable, which records the failure in the
 * guard and gives the rest back; the guard then turns early retries away. CheckFirewall and
 * RefreshUpstreams correct a running setup against what the machine shows now. The mutex is never
 * held while a seam from the config is called.
 */
#include "cmd/velmora-svc/protect.h"

#include "internal/env/markers.h"
#include "internal/platform/ports.h"

namespace velmora::svc {

using common::Error;

namespace {

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

DnsProtection::DnsProtection(ProtectConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.log) cfg_.log = common::Logger::Discard();
  if (cfg_.clock == nullptr) cfg_.clock = &common::SystemWall();
}

DnsProtection::~DnsProtection() {
  Shutdown();
}

std::vector<std::string> DnsProtection::ComputeUpstreams() const {
  std::vector<std::string> system;
  // Without a registry or an adapter source the system list stays empty, and the choice is made
  // from the fallbacks alone.
  if (cfg_.reg && cfg_.adapters) system = netcfg::SystemResolvers(*cfg_.reg, *cfg_.adapters);
  return netcfg::ChooseUpstreams(system, cfg_.fallbacks);
}

bool DnsProtection::Protect() {
  if (On()) return true;
  // Returning here records no failure, so calling often during the wait does not lengthen it.
  if (guard_.TooEarly(cfg_.clock->Now())) return false;

  const std::vector<std::string> ups = ComputeUpstreams();
  // Each address needs a Server of its own with the same settings. The list is computed once
  // above, so both servers and `ups_` start from the same upstreams.
  auto make = [&]() {
    auto s = std::make_unique<dnsfilter::Server>();
    s->Upstreams = ups;
    s->Decide = cfg_.decide;
    s->OnEvent = cfg_.onEvent;
    return s;
  };

  auto v4 = make();
  auto b4 = v4->Start(cfg_.v4Address);
  if (!b4) {
    cfg_.log->Error("résolveur local non démarré", {{"adresse", cfg_.v4Address}, {"erreur", b4.error()}});
    // The failed server is destroyed before the port's holder is looked up; `b4` is a separate
    // value, so its error can still be read.
    v4.reset();
    Error cause = b4.error();
    // The program keeping the port is what the parent needs to know to fix it.
    if (auto holder = platform::PortHolder(cfg_.v4Address))
      cause = Error::New(cause.Text() + " ; port tenu par " + holder->image + " (pid " +
                         std::to_string(holder->pid) + ")");
    Unavailable(cause);
    return false;
  }
  std::unique_ptr<dnsfilter::Server> v6;
  std::string b6text;
  if (!cfg_.v6Address.empty()) {
    v6 = make();
    auto b6 = v6->Start(cfg_.v6Address);
    if (b6) {
      b6text = *b6;
    } else {
      // The IPv4 server alone keeps the PC filtered.
      cfg_.log->Error("résolveur local non démarré", {{"adresse", cfg_.v6Address}, {"erreur", b6.error()}});
      v6.reset();
    }
  }

  {
    // Servers, addresses and upstreams are published in one step, so a reader never sees an
    // address without its list.
    std::lock_guard l(mu_);
    v4_ = std::move(v4);
    v6_ = std::move(v6);
    bound4_ = *b4;
    bound6_ = b6text;
    ups_ = ups;
  }
  guard_.OK();
  env::ClearDNSUnavailable();

  // The expected number is what is counted right after applying, so rules that could not be added
  // are not reported as missing later.
  int want = 0;
  if (cfg_.applyFirewall) {
    // Rules that cannot be added do not stop the protections; `wfpWant` counts what is there.
    if (auto e = cfg_.applyFirewall()) cfg_.log->Error("pare-feu", {{"erreur", e}});
    if (cfg_.countFirewall)
      if (auto n = cfg_.countFirewall()) want = *n;
  }
  if (cfg_.startAdapters) cfg_.startAdapters();

  {
    // `on_` is set last: when On() is true, the firewall and adapter steps have already run.
    std::lock_guard l(mu_);
    wfpWant_ = want;
    on_ = true;
  }
  cfg_.log->Info("protections actives", {{"filtres_pare_feu", want}, {"amont", joined(ups)}});
  return true;
}

void DnsProtection::Unavailable(const Error& cause) {
  const bool first = guard_.Failed(cfg_.clock->Now());
  if (cfg_.removeFirewall)
    if (auto e = cfg_.removeFirewall()) cfg_.log->Warn("retrait des filtres pare-feu", {{"erreur", e}});
  if (cfg_.restoreAdapters)
    if (auto e = cfg_.restoreAdapters()) cfg_.log->Warn("DNS d'origine rendu", {{"erreur", e}});
  // Since() stays at the start of the failure series, so rewriting the marker at each retry does
  // not move its time.
  if (guard_.Failures() > 0 && guard_.Since()) env::SetDNSUnavailable(*guard_.Since());
  if (first && cfg_.sendUnavailable) cfg_.sendUnavailable(cause);
  cfg_.log->Warn("résolveur local indisponible : DNS et pare-feu rendus, nouvel essai plus tard",
                 {{"essais", guard_.Failures()}});
}

void DnsProtection::CheckFirewall() {
  if (!On() || !cfg_.applyFirewall || !cfg_.countFirewall) return;
  auto n = cfg_.countFirewall();
  if (!n) return;
  const int want = FirewallWant();
  const bool missing = *n < want;
  // A VPN program installed since the last Apply would otherwise wait for a restart.
  const bool stale = cfg_.firewallStale && cfg_.firewallStale();
  if (!missing && !stale) return;
  if (missing) {
    cfg_.log->Warn("filtres pare-feu supprimés, rétablis", {{"attendus", want}, {"présents", *n}});
  } else {
    cfg_.log->Info("programmes VPN changés, filtres pare-feu réappliqués");
  }
  // The expected count changes only after a successful repair and a fresh count. After a failed
  // one it stays, say, 8 with 7 present, so the next check tries again.
  if (auto e = cfg_.applyFirewall()) {
    cfg_.log->Error("pare-feu", {{"erreur", e}});
  } else if (auto m = cfg_.countFirewall()) {
    std::lock_guard l(mu_);
    wfpWant_ = *m;
  }
  // `*n` is still the count from before the repair: 7 rules found and 8 restored are reported as
  // (8, 7).
  if (missing && cfg_.sendFirewallChanged) cfg_.sendFirewallChanged(FirewallWant(), *n);
}

void DnsProtection::RefreshUpstreams() {
  const std::vector<std::string> next = ComputeUpstreams();
  std::vector<std::string> before;
  {
    std::lock_guard l(mu_);
    if (!v4_ && !v6_) return;
    if (next == ups_) return;
    before = ups_;
    // Done under the lock so that `ups_` and the lists in the servers change together for readers.
    if (v4_) v4_->SetUpstreams(next);
    if (v6_) v6_->SetUpstreams(next);
    ups_ = next;
  }
  cfg_.log->Info("serveurs DNS amont mis à jour", {{"avant", joined(before)}, {"après", joined(next)}});
}

void DnsProtection::Shutdown() {
  // The adapter seam stops while the servers still run, and before `on_` is cleared, since On()
  // decides whether to call it. A second call, such as the destructor's, finds `on_` false and
  // both pointers null, and does nothing.
  if (cfg_.stopAdapters && On()) cfg_.stopAdapters();
  std::unique_ptr<dnsfilter::Server> v4, v6;
  {
    std::lock_guard l(mu_);
    v4 = std::move(v4_);
    v6 = std::move(v6_);
    bound4_.clear();
    bound6_.clear();
    on_ = false;
  }
  // Outside the lock: shutting down waits for in-flight queries.
  if (v4) v4->Shutdown();
  if (v6) v6->Shutdown();
}

bool DnsProtection::On() const {
  std::lock_guard l(mu_);
  return on_;
}

std::vector<std::string> DnsProtection::Upstreams() const {
  std::lock_guard l(mu_);
  return ups_;
}

int DnsProtection::FirewallWant() const {
  std::lock_guard l(mu_);
  return wfpWant_;
}

std::string DnsProtection::BoundV4() const {
  std::lock_guard l(mu_);
  return bound4_;
}

std::string DnsProtection::BoundV6() const {
  std::lock_guard l(mu_);
  return bound6_;
}

}  // namespace velmora::svc
