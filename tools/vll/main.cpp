// velmora-vll: builds and queries ".vll" list files.
//   velmora-vll build <names.txt|-> <out.vll>   one name per line; blank lines and "#" comments skipped
//   velmora-vll has <file.vll> <name>...        prints "<name> oui|non" per name; exit 1 when none matched
//   velmora-vll count <file.vll>                prints the number of hashes
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lists/lists.h"
#include "internal/lists/mapping.h"
#include "internal/lists/writer.h"

namespace {

namespace lists = velmora::lists;

int usage() {
  std::cerr << "usage : velmora-vll build <noms.txt|-> <sortie.vll>\n"
               "        velmora-vll has <liste.vll> <nom>...\n"
               "        velmora-vll count <liste.vll>\n";
  return 2;
}

bool readNames(std::istream& in, std::vector<std::string>& out) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view v(line);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (v.empty() || v.front() == '#') continue;
    out.emplace_back(v);
  }
  return !in.bad();
}

int build(const std::string& input, const std::filesystem::path& output) {
  std::vector<std::string> names;
  bool ok;
  if (input == "-") {
    ok = readNames(std::cin, names);
  } else {
    std::ifstream f(input);
    if (!f) {
      std::cerr << "velmora-vll : lecture de " << input << " impossible\n";
      return 1;
    }
    ok = readNames(f, names);
  }
  if (!ok) {
    std::cerr << "velmora-vll : lecture des noms interrompue\n";
    return 1;
  }
  if (auto err = lists::WriteVll(names, output)) {
    std::cerr << "velmora-vll : " << err.Text() << "\n";
    return 1;
  }
  return 0;
}

// Opens one file on its own (not the whole folder) with the same checks as the service.
velmora::common::Result<lists::Mapping> openOne(const std::filesystem::path& path,
                                                std::span<const uint64_t>& hashes) {
  auto m = lists::Mapping::Map(path, 16, lists::kErrFormat);
  if (!m) return m.error();
  auto h = lists::ParseView(m->bytes());
  if (!h) return h.error();
  hashes = *h;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  if (cmd == "build" && args.size() == 3) return build(args[1], args[2]);
  if ((cmd == "has" && args.size() >= 3) || (cmd == "count" && args.size() == 2)) {
    std::span<const uint64_t> hashes;
    auto m = openOne(args[1], hashes);
    if (!m) {
      std::cerr << "velmora-vll : " << std::filesystem::path(args[1]).filename().string() << " : "
                << m.error().Text() << "\n";
      return 1;
    }
    if (cmd == "count") {
      std::cout << hashes.size() << "\n";
      return 0;
    }
    bool any = false;
    for (size_t i = 2; i < args.size(); ++i) {
      lists::Query q(args[i]);
      bool hit = false;
      for (uint64_t h : q.hashes()) hit = hit || lists::Contains(hashes, h);
      any = any || hit;
      std::cout << args[i] << (hit ? " oui\n" : " non\n");
    }
    return any ? 0 : 1;
  }
  return usage();
}
