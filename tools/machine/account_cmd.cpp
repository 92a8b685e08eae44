#include <cstdio>

#include "tools/machine/commands.h"

namespace velmora::machine {

int AccountCmd(const Args&) {
  std::fprintf(stderr, "erreur : account : pas encore disponible\n");
  return 1;
}

}  // namespace velmora::machine
