// velmora-machine firewall netns NAME   bind the model's filtering platform to /run/netns/NAME
//                                       ("-" unbinds: the caller's own namespace)
// velmora-machine firewall list         provider and sublayer lines, then one line per filter:
//   KEY v4|v6 permit|block w=N FLAGS [port=…] [addr=…] [app=…] nft=oui|non "NAME" ["DESCRIPTION"]
// velmora-machine firewall del KEY      deletes one filter, as an administrator could
// velmora-machine firewall boot         a Windows restart: non-persistent objects go
#include <cstdio>

#include "internal/common/json.h"
#include "internal/platform/fwpm.h"
#include "tools/machine/commands.h"

namespace velmora::machine {

namespace {

namespace fwpm = platform::fwpm;

int usage() {
  std::fprintf(stderr, "usage : velmora-machine firewall netns NOM|- | list | del CLÉ | boot\n");
  return 2;
}

int fail(const common::Error& err) {
  std::fprintf(stderr, "erreur : %s\n", err.Text().c_str());
  return 1;
}

// JSON string form: inner quotes and line breaks are escaped, so a name with spaces stays one
// field on its line.
std::string quote(const std::string& s) {
  return common::Json(s).dump();
}

// Both flags give "persistant,démarrage". With neither, "-" holds the column's place so that the
// fields after it do not shift.
std::string flags(bool persistent, bool boot) {
  std::string f;
  if (persistent) f = "persistant";
  if (boot) f += f.empty() ? "démarrage" : ",démarrage";
  return f.empty() ? "-" : f;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

int list() {
  auto s = fwpm::Snapshot();
  if (!s) return fail(s.error());
  // Providers and sublayers are printed with no boot-time flag, hence the fixed false; filters
  // below pass their own.
  for (const auto& p : s->providers)
    std::printf("fournisseur %s %s %s\n", p.key.c_str(), flags(p.persistent, false).c_str(),
                quote(p.name).c_str());
  for (const auto& l : s->sublayers)
    std::printf("sous-couche %s w=%u %s %s\n", l.key.c_str(), l.weight, flags(l.persistent, false).c_str(),
                quote(l.name).c_str());
  for (const auto& f : s->filters) {
    // Conditions are gathered by field, so two remote-port conditions 80 and 443 print as one
    // "port=80,443". The order between different fields is not shown.
    std::vector<std::string> ports, addrs, apps;
    for (const auto& c : f.conditions) {
      if (c.field == fwpm::Condition::Field::RemotePort) ports.push_back(std::to_string(c.port));
      if (c.field == fwpm::Condition::Field::RemoteAddress) addrs.push_back(c.addr);
      // Quoted one by one before joining, because a program path may hold spaces or commas.
      if (c.field == fwpm::Condition::Field::AppId) apps.push_back(quote(c.app));
    }
    // Two-way choices: a layer other than ConnectV6 prints as v4, and an action other than Permit
    // prints as block.
    std::string line = f.key + (f.layer == fwpm::Layer::ConnectV6 ? " v6" : " v4") +
                       (f.action == fwpm::Action::Permit ? " permit" : " block") +
                       " w=" + std::to_string(f.weight) + " " + flags(f.persistent, f.bootTime);
    // A field without conditions is left out altogether, so a script must look for "port=",
    // "addr=" and "app=" by prefix and not by position.
    if (!ports.empty()) line += " port=" + joined(ports);
    if (!addrs.empty()) line += " addr=" + joined(addrs);
    if (!apps.empty()) line += " app=" + joined(apps);
    line += f.realised ? " nft=oui" : " nft=non";
    line += " " + quote(f.name);
    if (!f.description.empty()) line += " " + quote(f.description);
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

// Failing to open the session and failing to delete the filter both exit 1 with the platform's own
// error text.
int del(const std::string& key) {
  auto s = fwpm::Session::Open("velmora-machine", "");
  if (!s) return fail(s.error());
  if (auto e = (*s)->DeleteFilter(key)) return fail(e);
  return 0;
}

}  // namespace

int FirewallCmd(const Args& args) {
  if (args.empty()) return usage();
  if (args[0] == "netns" && args.size() == 2) {
    // "-" becomes the empty name, which is how unbinding is asked for.
    if (auto e = fwpm::BindNetns(args[1] == "-" ? "" : args[1])) return fail(e);
    return 0;
  }
  if (args[0] == "list" && args.size() == 1) return list();
  if (args[0] == "del" && args.size() == 2) return del(args[1]);
  if (args[0] == "boot" && args.size() == 1) {
    if (auto e = fwpm::Boot()) return fail(e);
    return 0;
  }
  // Reached for an unknown verb and also for a wrong number of words: "list x" matches no branch
  // above and exits 2.
  return usage();
}

}  // namespace velmora::machine
