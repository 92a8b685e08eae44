#include <cstdio>

#include "tools/machine/commands.h"

namespace velmora::machine {

int SessionCmd(const Args&) {
  std::fprintf(stderr, "erreur : session : pas encore disponible\n");
  return 1;
}

}  // namespace velmora::machine
