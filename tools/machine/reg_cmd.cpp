#include <cstdio>

#include "tools/machine/commands.h"

namespace velmora::machine {

int RegCmd(const Args&) {
  std::fprintf(stderr, "erreur : reg : pas encore disponible\n");
  return 1;
}

}  // namespace velmora::machine
