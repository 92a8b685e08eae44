// velmora-pipe-client: talks to the service's pipe as the calling account, for tests and
// operators. Sends each line given as an argument (or, with none, each line of standard
// input), then prints every line the service writes until it has been silent for the
// timeout or closes the connection.
//
//   velmora-pipe-client [--timeout MS] [--pipe NAME] [LINE...]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "internal/ipc/dial.h"
#include "internal/ipc/lines.h"

using namespace velmora;

int main(int argc, char** argv) {
  long timeoutMs = 2000;
  std::string pipe(ipc::kPipeName);
  std::vector<std::string> lines;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--timeout" || a == "--pipe") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--pipe") {
        pipe = v;
        continue;
      }
      char* end = nullptr;
      timeoutMs = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || timeoutMs < 0 || timeoutMs > 3600 * 1000) {
        std::cerr << "délai invalide : " << v << "\n";
        return 2;
      }
    } else if (a == "--help" || a == "-h") {
      std::cout << "usage : velmora-pipe-client [--timeout MS] [--pipe NOM] [LIGNE...]\n";
      return 0;
    } else {
      lines.push_back(a);
    }
  }
  if (lines.empty()) {
    for (std::string l; std::getline(std::cin, l);) lines.push_back(l);
  }

  auto conn = ipc::Dial(pipe);
  if (!conn) {
    std::cerr << "connexion au service : " << conn.error().Text() << "\n";
    return 1;
  }
  for (const auto& l : lines) {
    if (l.size() > ipc::kMaxLine || l.find('\n') != std::string::npos) {
      std::cerr << "ligne refusée : trop longue ou sur plusieurs lignes\n";
      return 2;
    }
    if (auto err = conn->Write(l + "\n", std::chrono::steady_clock::now() + std::chrono::seconds(2))) {
      std::cerr << "écriture : " << err.Text() << "\n";
      return 1;
    }
  }
  ipc::LineReader reader(*conn);
  for (;;) {
    auto l = reader.ReadLine(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
    if (!l) break;
    std::cout << *l << "\n" << std::flush;
  }
  return 0;
}
