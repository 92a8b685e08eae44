#include <cstdio>

#include "tools/machine/commands.h"

namespace velmora::machine {

int ServiceCmd(const Args&) {
  std::fprintf(stderr, "erreur : service : pas encore disponible\n");
  return 1;
}

}  // namespace velmora::machine
