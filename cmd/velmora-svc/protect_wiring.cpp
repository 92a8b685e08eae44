/*
 * Connects the protection's seams to the real firewall, adapter manager and event queue.
 * wireLockdown fills the config it is given with lambdas that share one state object: the firewall
 * configuration recorded by applyFirewall is what firewallStale compares with, and the manager
 * started by startAdapters is the one stopAdapters ends.
 */
#include "cmd/velmora-svc/protect_wiring.h"

#include <mutex>

#include "cmd/velmora-svc/vpn_paths.h"
#include "internal/netcfg/manager.h"
#include "internal/wfp/wfp.h"

namespace velmora::svc {

namespace {

// What the seams share: the Config last applied and the running adapter manager. All seams
// run on the run loop but the manager's OnChange, which only queues an event.
struct Lockdown {
  std::mutex mu;
  wfp::Config applied;
  std::unique_ptr<netcfg::Manager> manager;
};

}  // namespace

void wireLockdown(App& a, ProtectConfig& cfg) {
  // Shared ownership keeps this state alive as long as any seam that captured it, well after this
  // function returns.
  auto st = std::make_shared<Lockdown>();
  auto reg = cfg.reg;
  auto adapters = cfg.adapters;

  cfg.applyFirewall = [st]() -> common::Error {
    wfp::Config c{selfExecutable(), existingVPNPaths()};
    auto e = wfp::Apply(c);
    std::lock_guard l(st->mu);
    st->applied = std::move(c);
    return e;
  };
  cfg.countFirewall = [] { return wfp::Count(); };
  cfg.firewallStale = [st] {
    auto now = existingVPNPaths();
    std::lock_guard l(st->mu);
    return now != st->applied.BlockApps;
  };
  // The App is captured by reference, here and in OnChange, so it must outlive the config and the
  // running manager.
  cfg.sendFirewallChanged = [&a](int expected, int found) {
    common::OJson data;
    data["expected"] = expected;
    data["found"] = found;
    a.Emit("firewall_changed", a.currentChildId(), std::move(data));
  };
  cfg.removeFirewall = [] { return wfp::RemoveAll(); };

  cfg.startAdapters = [st, &a, reg, adapters] {
    auto m = std::make_unique<netcfg::Manager>(reg, adapters);
    // Logger and callback are set before Start, so no change can be noticed without them.
    m->Log = a.log;
    m->OnChange = [&a](const netcfg::Change& c) {
      common::OJson data;
      data["adapter"] = c.Adapter;
      data["family"] = c.V6 ? "ipv6" : "ipv4";
      data["previous"] = c.Previous;
      a.Emit("dns_changed", a.currentChildId(), std::move(data));
    };
    m->Start();
    std::lock_guard l(st->mu);
    st->manager = std::move(m);
  };
  cfg.stopAdapters = [st] {
    // The manager is taken out under the lock and stopped outside it, so the lock is not held
    // while stopping; a second call finds null and does nothing.
    std::unique_ptr<netcfg::Manager> m;
    {
      std::lock_guard l(st->mu);
      m = std::move(st->manager);
    }
    if (m) m->Stop();
  };
  cfg.restoreAdapters = [reg, adapters] { return netcfg::Restore(*reg, *adapters); };
}

}  // namespace velmora::svc
