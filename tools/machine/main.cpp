// velmora-machine: the operator's and the tests' handle on the machine model under
// $VELMORA_ROOT. Output is plain lines a script can read; errors go to standard error with a
// non-zero exit code.
#include <cstdio>
#include <string>

#include "tools/machine/commands.h"

int main(int argc, char** argv) {
  using namespace velmora::machine;
  if (argc < 2) {
    std::fprintf(stderr, "usage : velmora-machine account|session|reg|service|adapter|serve ...\n");
    return 2;
  }
  std::string group = argv[1];
  Args args(argv + 2, argv + argc);
  if (group == "account") return AccountCmd(args);
  if (group == "session" && !args.empty() && args[0] == "run") return SessionRunCmd(args);
  if (group == "session") return SessionCmd(args);
  if (group == "reg") return RegCmd(args);
  if (group == "service") return ServiceCmd(args);
  if (group == "adapter") return AdapterCmd(args);
  if (group == "clock") return ClockCmd(args);
  if (group == "serve") return ServeCmd(args);
  if (group == "file") return FileCmd(args);
  if (group == "process") return ProcessCmd(args);
  std::fprintf(stderr, "erreur : commande inconnue %s\n", group.c_str());
  return 2;
}
