// velmora-machine wifi set FILE|-   -> what the model's netsh prints from now on (exit 0)
// velmora-machine wifi off          -> netsh prints the WLAN service's error and exits 1
// velmora-machine wifi hang         -> netsh never ends
// velmora-machine programs          -> one line per program the agent started:
//                                      RFC3339 PROGRAM ARG...
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "internal/platform/sysprog.h"
#include "tools/machine/commands.h"

namespace velmora::machine {

namespace {

int fail(const common::Error& err) {
  std::fprintf(stderr, "erreur : %s\n", err.Text().c_str());
  return 1;
}

}  // namespace

int WifiCmd(const Args& args) {
  if (args.size() == 2 && args[0] == "set") {
    std::string text;
    if (args[1] == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream in(args[1], std::ios::binary);
      if (!in) return fail(common::Error::New("fichier illisible : " + args[1]));
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (auto err = platform::SetWifi(platform::WifiMode::Set, text)) return fail(err);
    return 0;
  }
  if (args.size() == 1 && (args[0] == "off" || args[0] == "hang")) {
    if (auto err = platform::SetWifi(args[0] == "off" ? platform::WifiMode::Off : platform::WifiMode::Hang))
      return fail(err);
    return 0;
  }
  std::fprintf(stderr, "usage : velmora-machine wifi set FICHIER|- | off | hang\n");
  return 2;
}

int ProgramsCmd(const Args& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage : velmora-machine programs\n");
    return 2;
  }
  auto calls = platform::ProgramCalls();
  if (!calls) return fail(calls.error());
  for (const auto& line : *calls) std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace velmora::machine
