#pragma once
// The network protections of the service, DNS side: the two local DNS servers with their
// upstreams, the guard that spaces out retries when the IPv4 server cannot start, and giving
// everything back when the local resolver cannot run. Firewall rules and adapter enforcement
// plug in through the seams below.
//
// All operations run on the service's run loop (start-up, maintenance, resume); only the
// accessors may be read from other tasks.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/common/log.h"
#include "internal/common/result.h"
#include "internal/dnsfilter/dnsfilter.h"
#include "internal/dnsguard/dnsguard.h"
#include "internal/netcfg/netcfg.h"
#include "internal/platform/registry.h"

namespace velmora::svc {

struct ProtectConfig {
  std::shared_ptr<common::Logger> log;
  std::shared_ptr<platform::Registry> reg;
  std::shared_ptr<netcfg::AdapterSource> adapters;
  const common::WallClock* clock = &common::SystemWall();

  dnsfilter::DecideFunc decide;  // required: the service's decide (decide.h)
  dnsfilter::EventFunc onEvent;  // the service's DNS-event handler; optional
  // Queues the "dns_unavailable" event (no child, data "error" = the cause's text).
  std::function<void(const common::Error& cause)> sendUnavailable;

  std::vector<std::string> fallbacks;  // FallbackResolvers()
  std::string v4Address;               // DnsListenAddresses().v4
  std::string v6Address;               // DnsListenAddresses().v6; empty = no IPv6 server

  // Firewall rules: wfp Apply of the service's own path and the VPN programs found now, and
  // wfp Count. `firewallStale` says whether the VPN programs changed since the last Apply.
  std::function<common::Error()> applyFirewall;
  std::function<common::Result<int>()> countFirewall;
  std::function<bool()> firewallStale;
  // Queues "firewall_changed" for the current child.
  std::function<void(int expected, int found)> sendFirewallChanged;
  // Seam: wfp RemoveAll, when the local resolver cannot run.
  std::function<common::Error()> removeFirewall;
  // Seam: start the adapter manager (its OnChange sends "dns_changed"); stop it.
  std::function<void()> startAdapters;
  std::function<void()> stopAdapters;
  // Seam: netcfg Restore, when the local resolver cannot run.
  std::function<common::Error()> restoreAdapters;
};

class DnsProtection {
 public:
  explicit DnsProtection(ProtectConfig cfg);
  ~DnsProtection();  // shuts the servers down
  DnsProtection(const DnsProtection&) = delete;
  DnsProtection& operator=(const DnsProtection&) = delete;

  // `protect`: nothing when already on or too early after a failure; else starts the servers
  // (the IPv4 one is required), the firewall and adapter seams, and marks protections on.
  // Returns whether protections are on afterwards.
  bool Protect();
  // `dnsUnavailable`: records the failure in the guard, gives DNS and firewall back, writes the
  // "dns.unavailable" marker, sends "dns_unavailable" on the first failure of a series.
  void Unavailable(const common::Error& cause);
  // The firewall check of the maintenance: rules missing (or VPN programs changed) are
  // applied again; missing rules are logged and reported.
  void CheckFirewall();
  // `refreshUpstreams`: recomputes the upstreams and hands a changed list to the servers.
  void RefreshUpstreams();
  // Service stop or revocation: stops the adapter seam and shuts the servers down; protections
  // are off afterwards. Firewall rules and adapter settings stay as they are.
  void Shutdown();

  bool On() const;
  std::vector<std::string> Upstreams() const;
  int FirewallWant() const;  // `wfpWant`
  // Bound addresses of the running servers ("127.0.0.1:53"); empty when not running.
  std::string BoundV4() const;
  std::string BoundV6() const;
  const dnsguard::Guard& Guard() const { return guard_; }

  // The upstream list as `protect` computes it.
  std::vector<std::string> ComputeUpstreams() const;

 private:
  ProtectConfig cfg_;
  dnsguard::Guard guard_;
  mutable std::mutex mu_;  // over the fields below, for readers outside the run loop
  std::unique_ptr<dnsfilter::Server> v4_, v6_;
  std::string bound4_, bound6_;
  std::vector<std::string> ups_;
  bool on_ = false;
  int wfpWant_ = 0;
};

}  // namespace velmora::svc
