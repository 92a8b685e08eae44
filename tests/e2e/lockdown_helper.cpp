// A fresh process that gives the network back, as the cleanup does after a crash: `Restore` of
// the adapters, then `RemoveAll` of the firewall rules. Neither needs a running service.
// Usage: velmora-lockdown-helper   (exit 1 with the errors on stderr when something failed)
#include <cstdio>
#include <memory>

#include "internal/netcfg/manager.h"
#include "internal/platform/registry.h"
#include "internal/wfp/wfp.h"

int main() {
  using namespace velmora;
  auto reg = platform::OpenRegistry();
  if (!reg) {
    std::fprintf(stderr, "erreur : %s\n", reg.error().Text().c_str());
    return 1;
  }
  netcfg::SystemAdapters adapters(*reg);
  int rc = 0;
  if (auto e = netcfg::Restore(**reg, adapters)) {
    std::fprintf(stderr, "erreur : DNS d'origine rendu : %s\n", e.Text().c_str());
    rc = 1;
  }
  if (auto e = wfp::RemoveAll()) {
    std::fprintf(stderr, "erreur : retrait des filtres pare-feu : %s\n", e.Text().c_str());
    rc = 1;
  }
  return rc;
}
