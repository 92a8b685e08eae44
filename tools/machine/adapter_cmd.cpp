// velmora-machine adapter add NAME [--dhcp-dns ADDR] [--type N]  -> the new adapter's GUID
// velmora-machine adapter list                                   -> "GUID NAME TYPE" lines
// velmora-machine adapter dns GUID 4|6 SERVERS                   -> sets "NameServer" (as by hand)
// velmora-machine adapter fail GUID on|off                       -> its DNS writes fail ("Accès refusé.")
// NAME may hold blanks ("Wi-Fi 2"); in list lines it is printed as it is, between the GUID and
// the numeric interface type (6 Ethernet, 71 Wi-Fi, 24 loopback, 131 tunnel).
#include <charconv>
#include <cstdio>
#include <optional>

#include "internal/platform/adapters.h"
#include "tools/machine/commands.h"

namespace velmora::machine {

namespace {

int usage() {
  std::fprintf(stderr,
               "usage : velmora-machine adapter add NOM [--dhcp-dns ADRESSES] [--type N] | list | "
               "dns GUID 4|6 SERVEURS | fail GUID on|off\n");
  return 2;
}

int fail(const common::Error& err) {
  std::fprintf(stderr, "erreur : %s\n", err.Text().c_str());
  return 1;
}

std::optional<uint32_t> parseType(const std::string& s) {
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

int add(const Args& args, platform::Registry& reg) {
  std::optional<std::string> name, dhcp;
  uint32_t type = platform::kIfTypeEthernet;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--dhcp-dns" && i + 1 < args.size()) {
      dhcp = args[++i];
    } else if (args[i] == "--type" && i + 1 < args.size()) {
      auto t = parseType(args[++i]);
      if (!t) return usage();
      type = *t;
    } else if (!name && !args[i].starts_with("--")) {
      name = args[i];
    } else {
      return usage();
    }
  }
  if (!name || name->empty()) return usage();
  auto a = platform::AddAdapter(reg, *name, type, dhcp);
  if (!a) return fail(a.error());
  std::printf("%s\n", a->name.c_str());
  return 0;
}

int list(platform::Registry& reg) {
  auto all = platform::ListAdapters(reg);
  if (!all) return fail(all.error());
  for (const auto& a : *all) std::printf("%s %s %u\n", a.name.c_str(), a.friendlyName.c_str(), a.ifType);
  return 0;
}

// A hand edit (the adapter's dialog, regedit): the value itself, even while the model makes the
// agent's writes fail.
int dns(const Args& args, platform::Registry& reg) {
  if (args.size() != 4 || (args[2] != "4" && args[2] != "6")) return usage();
  const std::string key = platform::InterfaceKey(args[1], args[2] == "6");
  if (!platform::IsGUIDText(args[1]) || !reg.KeyExists(platform::Hive::LocalMachine, key))
    return fail(platform::kErrNoInterface);
  if (auto e = reg.SetString(platform::Hive::LocalMachine, key, "NameServer", args[3])) return fail(e);
  return 0;
}

int failWrites(const Args& args, platform::Registry& reg) {
  if (args.size() != 3 || (args[2] != "on" && args[2] != "off")) return usage();
  if (auto e = platform::SetAdapterWritesFail(reg, args[1], args[2] == "on")) return fail(e);
  return 0;
}

}  // namespace

int AdapterCmd(const Args& args) {
  if (args.empty()) return usage();
  auto reg = platform::OpenRegistry();
  if (!reg) return fail(reg.error());
  if (args[0] == "add") return add(args, **reg);
  if (args[0] == "list" && args.size() == 1) return list(**reg);
  if (args[0] == "dns") return dns(args, **reg);
  if (args[0] == "fail") return failWrites(args, **reg);
  return usage();
}

}  // namespace velmora::machine
